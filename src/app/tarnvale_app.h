#pragma once

#include "core/async/clock.h"
#include "core/state/registry.h"

#include <QObject>

#include <functional>
#include <memory>

class QQmlApplicationEngine;
class QQuickWindow;

namespace tarnvale {

class AppContext;
class HeartbeatLoop;
class SyncScheduleLoop;
class TrayModel;

// The root of the app: owns the QML engine and the app context, and starts the sign-in check
// once the first frame is on screen. Closing the window while signed in keeps the app in the
// tray when there is one; quitting takes the tunnel down first.
class TarnvaleApp : public QObject {
    Q_OBJECT
public:
    // Quitting waits this long at most for the tunnel to come down (and a superseded connect to
    // end its session), and then this long at most for the node.
    static constexpr Millis quitTunnelLimit{10000};
    static constexpr Millis quitNodeLimit{15000};
    // At start the sign-in check waits this long at most for a tunnel left from an earlier run
    // to come down (a prompt for the helper may be waiting for the user).
    static constexpr Millis leftoverTunnelLimit{20000};

    explicit TarnvaleApp(state::Registry &registry, QObject *parent = nullptr);
    ~TarnvaleApp() override;

    // Loads the window; false when QML failed to load.
    bool start();
    [[nodiscard]] QQuickWindow *window() const;
    [[nodiscard]] AppContext *context() const { return m_context; }
    [[nodiscard]] bool authCheckStarted() const { return m_authCheckStarted; }

    // The end-of-first-frame callback: takes down a tunnel left from an earlier run, then starts
    // the sign-in check; a second call does nothing.
    void onFirstFrame();
    // The window's application state (foreground, background, ...).
    void didChangeAppLifecycleState(Qt::ApplicationState state);
    [[nodiscard]] HeartbeatLoop *heartbeatLoop() const { return m_heartbeat; }
    [[nodiscard]] TrayModel *trayModel() const { return m_tray; }

    // Asked when the window closes: is there a tray to come back from? (None by default.)
    void setTrayAvailable(std::function<bool()> available) { m_trayAvailable = std::move(available); }
    // Shows, raises and activates the window (a second start, the tray's "Open").
    void raiseWindow();
    // Hides the window, takes the tunnel down (at most quitTunnelLimit) and the node (at most
    // quitNodeLimit: nobody would keep its peers in step once the app is gone), then emits
    // quitReady. The next start brings both back.
    // A second request while one runs does nothing.
    void requestQuit();
    [[nodiscard]] bool quitting() const { return m_quitting; }

signals:
    // The window went to the tray; `firstTime` once per user, to say that the app still runs.
    void keptInTray(bool firstTime);
    // The tunnel is down (or its time ran out): the event loop may end.
    void quitReady();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QCoro::Task<> startUp();
    QCoro::Task<> takeDownForQuit();

    state::Registry &m_registry;
    AppContext *m_context;
    HeartbeatLoop *m_heartbeat;
    SyncScheduleLoop *m_schedules;
    TrayModel *m_tray;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    std::function<bool()> m_trayAvailable = [] { return false; };
    bool m_authCheckStarted = false;
    bool m_quitting = false;
};

} // namespace tarnvale
