/*
 * Keeps a tray icon and its menu in step with the app's TrayModel. The constructor wires
 * everything once: menu entries call straight into the model or TarnvaleApp, and each change
 * signal from the model runs update(), which copies the model's texts, enabled flags and icon over
 * again. TarnvaleApp in turn learns from here whether a tray exists, which decides if closing the
 * window hides it or quits.
 */
#include "app/tray_icon.h"

#include "app/tarnvale_app.h"
#include "features/tray/tray_model.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QQuickWindow>
#include <QSystemTrayIcon>

namespace tarnvale {

namespace {
QIcon stateIcon(const QString &name) { return QIcon(QStringLiteral(":/tarnvale/icons/") + name + QStringLiteral(".svg")); }
} // namespace

TrayIcon::TrayIcon(TarnvaleApp &app, QObject *parent)
    : QObject(parent), m_app(app), m_menu(std::make_unique<QMenu>()), m_icon(new QSystemTrayIcon(this)) {
    TrayModel *model = m_app.trayModel();
    m_state = m_menu->addAction(QString());
    m_state->setEnabled(false);
    m_state->setObjectName(QStringLiteral("trayState"));
    m_menu->addSeparator();
    m_connect = m_menu->addAction(QString(), model, &TrayModel::connectToLastNode);
    m_connect->setObjectName(QStringLiteral("trayConnect"));
    m_disconnect = m_menu->addAction(QStringLiteral("Disconnect"), model, &TrayModel::disconnect);
    m_disconnect->setObjectName(QStringLiteral("trayDisconnect"));
    m_menu->addSeparator();
    m_menu->addAction(QStringLiteral("Open Tarnvale"), &m_app, &TarnvaleApp::raiseWindow);
    m_menu->addAction(QStringLiteral("Quit"), &m_app, &TarnvaleApp::requestQuit);
    // The icon does not take ownership of the menu, so m_menu keeps it alive.
    m_icon->setContextMenu(m_menu.get());

    // A click on the icon shows the window, or puts it away when it is already in front.
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason != QSystemTrayIcon::Trigger) {
            return;
        }
        QQuickWindow *window = m_app.window();
        // The click came from a tray, hence the fixed true. Calling hide() sends no close event,
        // so TarnvaleApp's event filter does not run and the first-time notice is not used up.
        if (window && window->isVisible() && window->isActive() && m_app.trayModel()->keepsRunningOnClose(true)) {
            window->hide();
        } else {
            m_app.raiseWindow();
        }
    });
    connect(&m_app, &TarnvaleApp::keptInTray, this, [this](bool firstTime) {
        if (firstTime) {
            m_icon->showMessage(QStringLiteral("Tarnvale is still running"),
                                QStringLiteral("The VPN stays as it is. Open Tarnvale or quit it from this icon."),
                                stateIcon(m_app.trayModel()->iconName()));
        }
    });
    connect(model, &TrayModel::errorRaised, this, [this](const QString &message) {
        if (QQuickWindow *window = m_app.window(); !window || !window->isVisible()) {
            // Shown as a desktop notification, whose body is markup: the error is the backend's text.
            m_icon->showMessage(QStringLiteral("Tarnvale"), message.toHtmlEscaped(), QSystemTrayIcon::Warning);
        }
    });
    connect(model, &TrayModel::changed, this, &TrayIcon::update);
    // Replaces the default answer of false, and is asked anew at each close, so a tray that has
    // since gone makes closing quit.
    m_app.setTrayAvailable([] { return QSystemTrayIcon::isSystemTrayAvailable(); });
    // The entries start without text and the icon without an image; changed only reports later
    // changes, so fill them before showing.
    update();
    m_icon->show();
}

// Defined here, where QMenu is a complete type, as the unique_ptr needs to delete it.
TrayIcon::~TrayIcon() = default;

void TrayIcon::update() {
    const TrayModel *model = m_app.trayModel();
    m_state->setText(model->stateText());
    m_connect->setText(model->connectText());
    m_connect->setEnabled(model->canConnect());
    m_disconnect->setEnabled(model->canDisconnect());
    m_icon->setIcon(stateIcon(model->iconName()));
    m_icon->setToolTip(QStringLiteral("Tarnvale — ") + model->stateText());
}

} // namespace tarnvale
