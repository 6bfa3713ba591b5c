#pragma once

#include "core/state/registry.h"

#include <QObject>

#include <memory>

class QQmlApplicationEngine;
class QQuickWindow;

namespace tarnvale {

class AppContext;
class HeartbeatLoop;

// The root of the app: owns the QML engine and the app context, and starts the sign-in check
// once the first frame is on screen.
class TarnvaleApp : public QObject {
    Q_OBJECT
public:
    explicit TarnvaleApp(state::Registry &registry, QObject *parent = nullptr);
    ~TarnvaleApp() override;

    // Loads the window; false when QML failed to load.
    bool start();
    [[nodiscard]] QQuickWindow *window() const;
    [[nodiscard]] AppContext *context() const { return m_context; }
    [[nodiscard]] bool authCheckStarted() const { return m_authCheckStarted; }

    // The end-of-first-frame callback; a second call does nothing.
    void onFirstFrame();
    // The window's application state (foreground, background, ...).
    void didChangeAppLifecycleState(Qt::ApplicationState state);
    [[nodiscard]] HeartbeatLoop *heartbeatLoop() const { return m_heartbeat; }

private:
    state::Registry &m_registry;
    AppContext *m_context;
    HeartbeatLoop *m_heartbeat;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    bool m_authCheckStarted = false;
};

} // namespace tarnvale
