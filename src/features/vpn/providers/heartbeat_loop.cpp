#include "features/vpn/providers/heartbeat_loop.h"

#include "core/async/clock_provider.h"
#include "core/async/detached.h"
#include "core/logging/categories.h"
#include "features/auth/providers/auth_notifier.h"
#include "features/devices/providers/devices_notifier.h"
#include "features/devices/providers/exit_node_runtime_controller.h"
#include "features/vpn/providers/connection_notifier.h"

namespace tarnvale {

HeartbeatLoop::HeartbeatLoop(state::Registry &registry, QObject *parent) : QObject(parent), m_registry(&registry) {
    m_authRebuilt = registry.listen(authProvider, [this] { followAuth(); });
    followAuth();
}

// Followed once signed in: the connection's holder is made then anyway, and making it earlier
// would start its restore before the sign-in check.
void HeartbeatLoop::followConnection() {
    if (!m_registry) {
        return;
    }
    if (!m_followingConnection) {
        m_followingConnection = true;
        m_connectionRebuilt = m_registry->listen(connectionProvider, [this] { followConnection(); });
    }
    ConnectionNotifier *current = m_registry->read(connectionProvider).get();
    if (current == m_connection.data()) {
        return;
    }
    disconnect(m_connectionLink);
    m_connection = current;
    m_lastStatus = current ? std::optional(current->state().status) : std::nullopt;
    if (current) {
        m_connectionLink = connect(current, &ConnectionNotifier::stateChanged, this, &HeartbeatLoop::onConnectionChanged);
    }
}

// A session that came up or went down adds or removes a row of the target's live sessions.
void HeartbeatLoop::onConnectionChanged() {
    if (!m_connection || !m_registry) {
        return;
    }
    const VpnConnectionStatus status = m_connection->state().status;
    const bool settled = status == VpnConnectionStatus::connected || status == VpnConnectionStatus::disconnected;
    if (settled && m_lastStatus && *m_lastStatus != status) {
        m_registry->read(devicesProvider)->noteLocalSessionChanged();
    }
    m_lastStatus = status;
}

HeartbeatLoop::~HeartbeatLoop() { stopHeartbeatLoop(); }

// Only changes count, never the state the holder has when we start listening.
void HeartbeatLoop::followAuth() {
    if (m_ended) {
        return;
    }
    AuthNotifier *current = m_registry ? m_registry->read(authProvider).get() : nullptr;
    if (current == m_auth.data()) {
        return;
    }
    disconnect(m_authConnection);
    m_auth = current;
    if (current) {
        m_authConnection = connect(current, &AuthNotifier::stateChanged, this, &HeartbeatLoop::onAuthChanged);
    }
}

void HeartbeatLoop::onAuthChanged() {
    if (m_auth && m_auth->isAuthenticated()) {
        startHeartbeatLoop();
        return;
    }
    stopHeartbeatLoop();
    if (m_registry) {
        runDetached(m_registry->read(exitNodeRuntimeControllerProvider)->stop(), lcVpnNode(), "stopping the node runtime");
    }
}

void HeartbeatLoop::stopForGood() {
    m_ended = true;
    disconnect(m_authConnection);
    stopHeartbeatLoop();
}

void HeartbeatLoop::startHeartbeatLoop() {
    if (m_timer || !m_registry || m_ended) {
        return;
    }
    sendHeartbeat();
    syncNodeRuntime();
    followConnection();
    m_timer = m_registry->read(clockProvider)->periodic(period, [this] {
        sendHeartbeat();
        syncNodeRuntime();
    });
}

void HeartbeatLoop::stopHeartbeatLoop() {
    m_timer.reset();
    disconnect(m_watchConnection);
    if (m_watched) {
        m_watched->setWatching(false);
    }
    m_watched = nullptr;
}

// A node learns of a session at once (the controller's long poll) and runs its pass here, under
// the same rule as the tick's.
void HeartbeatLoop::followNodeRuntime() {
    ExitNodeRuntimeController *current = m_registry->read(exitNodeRuntimeControllerProvider).get();
    if (current == m_watched.data()) {
        return;
    }
    disconnect(m_watchConnection);
    if (m_watched) {
        m_watched->setWatching(false);
    }
    m_watched = current;
    if (current) {
        current->setWatching(true);
        m_watchConnection =
            connect(current, &ExitNodeRuntimeController::sessionConfigChanged, this, &HeartbeatLoop::syncNodeRuntime);
    }
}

void HeartbeatLoop::didChangeAppLifecycleState(Qt::ApplicationState state) {
    if (state != Qt::ApplicationActive || !m_auth || !m_auth->isAuthenticated() || m_ended) {
        return;
    }
    sendHeartbeat();
    syncNodeRuntime();
}

void HeartbeatLoop::sendHeartbeat() {
    if (m_registry) {
        runDetached(m_registry->read(devicesProvider)->heartbeatLocalDevice(), lcDevices(), "heartbeat");
    }
}

void HeartbeatLoop::syncNodeRuntime() {
    if (!m_registry) {
        return;
    }
    followNodeRuntime();
    // A session being brought up or torn down must not race with the node runtime.
    const VpnConnectionStatus status = m_registry->read(connectionProvider)->state().status;
    if (status == VpnConnectionStatus::connecting || status == VpnConnectionStatus::disconnecting) {
        return;
    }
    runDetached(m_registry->read(exitNodeRuntimeControllerProvider)->syncLocalNode(), lcVpnNode(), "node sync");
}

} // namespace tarnvale
