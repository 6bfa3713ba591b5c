#pragma once

#include "core/async/clock.h"
#include "core/state/registry.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>

namespace tarnvale {

class AuthNotifier;
class ConnectionNotifier;
class ExitNodeRuntimeController;
enum class VpnConnectionStatus;

// While signed in: this machine's heartbeat and a node-runtime sync every 3 seconds, and once
// more on each return to the foreground. Any other auth state stops the loop and the node
// runtime, so a signed-out machine does not keep serving as a node. It also tells the devices
// state when this machine's own session starts or ends, for the pages that list live sessions.
class HeartbeatLoop : public QObject {
    Q_OBJECT
public:
    static constexpr Millis period{3000};

    explicit HeartbeatLoop(state::Registry &registry, QObject *parent = nullptr);
    ~HeartbeatLoop() override;

    // The window's application state; only a return to the foreground counts.
    void didChangeAppLifecycleState(Qt::ApplicationState state);
    [[nodiscard]] bool running() const { return m_timer != nullptr; }
    // Ends the loop for good (the app quits): no tick or sign-in brings the node back meanwhile.
    void stopForGood();

private:
    void followAuth();
    void onAuthChanged();
    void startHeartbeatLoop();
    void stopHeartbeatLoop();
    void sendHeartbeat();
    void syncNodeRuntime();
    void followNodeRuntime();
    void followConnection();
    void onConnectionChanged();

    QPointer<state::Registry> m_registry;
    state::Subscription m_authRebuilt;
    QPointer<AuthNotifier> m_auth;
    QMetaObject::Connection m_authConnection;
    std::unique_ptr<Timer> m_timer;
    QPointer<ExitNodeRuntimeController> m_watched;
    QMetaObject::Connection m_watchConnection;
    bool m_ended = false;
    bool m_followingConnection = false;
    state::Subscription m_connectionRebuilt;
    QPointer<ConnectionNotifier> m_connection;
    QMetaObject::Connection m_connectionLink;
    std::optional<VpnConnectionStatus> m_lastStatus;
};

} // namespace tarnvale
