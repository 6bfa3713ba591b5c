#include "app/tarnvale_app.h"

#include "app/app_context.h"
#include "features/vpn/providers/heartbeat_loop.h"
#include "core/async/clock_provider.h"
#include "core/async/detached.h"
#include "core/async/time_limit.h"
#include "core/logging/categories.h"
#include "core/settings/logging_settings_provider.h"
#include "features/auth/providers/auth_notifier.h"
#include "features/devices/providers/exit_node_runtime_controller.h"
#include "features/filesync/providers/sync_schedule_loop.h"
#include "features/tray/tray_model.h"
#include "features/vpn/providers/connection_notifier.h"
#include "services/vpn/vpn_service_provider.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

namespace tarnvale {

TarnvaleApp::TarnvaleApp(state::Registry &registry, QObject *parent)
    : QObject(parent), m_registry(registry), m_context(new AppContext(registry, this)),
      m_heartbeat(new HeartbeatLoop(registry, this)), m_schedules(new SyncScheduleLoop(registry, this)),
      m_tray(new TrayModel(registry, this)) {
    AppContext::registerQmlSingleton();
    // The stored logging switch applies from start-up, not only once the profile is opened.
    m_registry.read(loggingSettingsProvider);
    if (auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(gui, &QGuiApplication::applicationStateChanged, this, &TarnvaleApp::didChangeAppLifecycleState);
    }
}

void TarnvaleApp::didChangeAppLifecycleState(Qt::ApplicationState state) { m_heartbeat->didChangeAppLifecycleState(state); }

TarnvaleApp::~TarnvaleApp() = default;

bool TarnvaleApp::start() {
    m_engine = std::make_unique<QQmlApplicationEngine>();
    m_engine->addImportPath(QStringLiteral("qrc:/qt/qml")); // not a default import path before Qt 6.5
    m_engine->load(QUrl(QStringLiteral("qrc:/qt/qml/Tarnvale/app/Main.qml")));
    QQuickWindow *root = window();
    if (!root) {
        return false;
    }
    connect(root, &QQuickWindow::frameSwapped, this, &TarnvaleApp::onFirstFrame, Qt::SingleShotConnection);
    root->installEventFilter(this);
    return true;
}

QQuickWindow *TarnvaleApp::window() const {
    if (!m_engine || m_engine->rootObjects().isEmpty()) {
        return nullptr;
    }
    return qobject_cast<QQuickWindow *>(m_engine->rootObjects().constFirst());
}

void TarnvaleApp::onFirstFrame() {
    if (m_authCheckStarted) {
        return;
    }
    m_authCheckStarted = true;
    runDetached(startUp(), lcAuth(), "sign-in check");
}

QCoro::Task<> TarnvaleApp::startUp() {
    QPointer self(this);
    // A tunnel that outlived a crash or a kill (an exit tunnel above all) takes every request,
    // the sign-in first, into a dead end and keeps the machine offline: it goes before anything
    // talks to the backend. The wanted connection, if any, comes back after sign-in.
    try {
        const std::shared_ptr<VpnPlatformService> tunnel = m_registry.read(vpnServiceProvider);
        const std::shared_ptr<Clock> clock = m_registry.read(clockProvider);
        co_await withTimeLimit(*clock, leftoverTunnelLimit, tunnel->removeLeftovers());
    } catch (const std::exception &e) {
        qCWarning(lcVpn) << "signing in without a left-over tunnel confirmed down:" << e.what();
    }
    if (!self) {
        co_return;
    }
    const std::shared_ptr<AuthNotifier> auth = m_registry.read(authProvider);
    co_await auth->checkAuth();
}

bool TarnvaleApp::eventFilter(QObject *watched, QEvent *event) {
    QQuickWindow *root = window();
    if (event->type() != QEvent::Close || watched != root) {
        return QObject::eventFilter(watched, event);
    }
    // The window is never really closed: it hides, and the app either stays in the tray or
    // quits once the tunnel is down.
    event->ignore();
    if (!m_quitting && m_tray->keepsRunningOnClose(m_trayAvailable())) {
        root->hide();
        emit keptInTray(m_tray->takeCloseNotice());
        return true;
    }
    requestQuit();
    return true;
}

void TarnvaleApp::raiseWindow() {
    QQuickWindow *root = window();
    if (!root || m_quitting) {
        return;
    }
    if (root->windowStates() & Qt::WindowMinimized) {
        root->showNormal();
    } else {
        root->show();
    }
    root->raise();
    root->requestActivate();
}

void TarnvaleApp::requestQuit() {
    if (m_quitting) {
        return;
    }
    m_quitting = true;
    if (QQuickWindow *root = window()) {
        root->hide();
    }
    QPointer self(this);
    QCoro::connect(takeDownForQuit(), this, [self] {
        if (self) {
            emit self->quitReady();
        }
    });
}

QCoro::Task<> TarnvaleApp::takeDownForQuit() {
    // No tick may bring the node back up while it goes down.
    m_heartbeat->stopForGood();
    // Nobody ever signed in: there is no connection holder, so no tunnel and no node.
    if (!m_tray->followsConnection()) {
        co_return;
    }
    const std::shared_ptr<ConnectionNotifier> connection = m_registry.read(connectionProvider);
    const std::shared_ptr<Clock> clock = m_registry.read(clockProvider);
    const Stopwatch elapsed(*clock);
    if (connection->state().status != VpnConnectionStatus::disconnected) {
        try {
            // The wanted connection stays: the next start brings it back.
            QCoro::Task<> disconnecting = connection->shutDown();
            co_await withTimeLimit(*clock, quitTunnelLimit, std::move(disconnecting));
        } catch (const std::exception &e) {
            qCWarning(lcVpn) << "quitting without the tunnel confirmed down:" << e.what();
        }
    }
    // A connect that the quit superseded ends its backend session on its way out.
    co_await connection->waitForAttempts(std::max(Millis(0), quitTunnelLimit - elapsed.elapsed()));
    const std::shared_ptr<ExitNodeRuntimeController> node = m_registry.read(exitNodeRuntimeControllerProvider);
    try {
        QCoro::Task<> stopping = node->stop();
        co_await withTimeLimit(*clock, quitNodeLimit, std::move(stopping));
    } catch (const std::exception &e) {
        qCWarning(lcVpnNode) << "quitting without the node confirmed down:" << e.what();
    }
}

} // namespace tarnvale
