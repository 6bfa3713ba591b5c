#include "app/tarnvale_app.h"

#include "app/app_context.h"
#include "app/heartbeat_loop.h"
#include "core/async/detached.h"
#include "core/logging/categories.h"
#include "core/settings/logging_settings_provider.h"
#include "features/auth/providers/auth_notifier.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

namespace tarnvale {

TarnvaleApp::TarnvaleApp(state::Registry &registry, QObject *parent)
    : QObject(parent), m_registry(registry), m_context(new AppContext(registry, this)),
      m_heartbeat(new HeartbeatLoop(registry, this)) {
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
    runDetached(m_registry.read(authProvider)->checkAuth(), lcAuth(), "sign-in check");
}

} // namespace tarnvale
