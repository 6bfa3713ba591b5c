#pragma once

#include "core/api/api_client.h"
#include "core/async/clock.h"
#include "core/state/registry.h"
#include "features/vpn/providers/connection_state.h"
#include "services/vpn/vpn_platform_service.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tarnvale {

// What supervision needs of the connection it watches; the connection's holder provides it.
struct SupervisedConnection {
    // The connection's state now.
    std::function<const VpnConnectionState &()> state;
    // Whether a connection is wanted (the user's connect, not yet disconnected).
    std::function<bool()> wanted;
    // Connects again to the wanted connection, as an automatic reconnect.
    std::function<QCoro::Task<>()> reconnect;
    // Reads the tunnel's transfer counters into the state.
    std::function<QCoro::Task<>()> sampleTransfer;
    // A dropped session: its tunnel goes down and it ends on the backend. True when nothing
    // superseded it meanwhile, so the drop is still this connection's to show.
    std::function<QCoro::Task<bool>(ConnectResponse)> endDroppedSession;
    // Billing ended the session for good: the wanted connection is forgotten, the tunnel goes
    // down and the session ends on the backend. True as for a drop.
    std::function<QCoro::Task<bool>(ConnectResponse)> endSessionForGood;
    // The session is over: disconnected, with `message` shown.
    std::function<void(QString message)> showDisconnected;
    // An error shown with the state as it is.
    std::function<void(QString message)> showError;
};

// Watches a session once it is up: a 3-second poll of the tunnel, reconnects with a bounded
// back-off after a drop, a check or a reconnect on network changes, and billing every 30 seconds.
class ConnectionSupervision : public QObject {
public:
    static constexpr std::chrono::milliseconds pollPeriod{3000};
    static constexpr std::chrono::milliseconds billingRecheck{30000};
    static constexpr std::chrono::milliseconds networkSettle{1000};
    static constexpr int maxReconnectAttempts = 5;
    static std::chrono::milliseconds reconnectDelay(int attempts);

    ConnectionSupervision(SupervisedConnection connection, std::shared_ptr<ApiClient> api,
                          std::shared_ptr<VpnPlatformService> tunnel, std::shared_ptr<Clock> clock,
                          QPointer<state::Registry> registry);
    ~ConnectionSupervision() override;

    // Before a connect: raises an ApiException (402) when billing does not allow VPN use.
    QCoro::Task<> ensureBillingAllowsConnect();
    // A session came up: the next poll tick checks billing at once.
    void forgetBillingCheck() { m_lastBillingCheckAt.reset(); }
    void startPoller(ConnectResponse session);
    void stopPoller();

    // The user connects: a fresh series of reconnects, no longer waiting for the user.
    void userConnects();
    // A connect got all the way.
    void connectSucceeded() { m_reconnectAttempts = 0; }
    // The user said no to the admin prompt: no reconnect asks again until they connect.
    void userDeclined();
    // The connection is taken down on purpose: no poll, no reconnect, billing checked afresh.
    void stop();

    // Asks for a reconnect: at once, or after the back-off of the attempts made so far.
    void scheduleReconnect(bool immediate = false);
    [[nodiscard]] bool reconnectPending() const { return m_reconnectTimer && m_reconnectTimer->isActive(); }
    // One connectivity event: the kinds of connection the machine has now. Repeats are ignored.
    void onConnectivityChanged(const QStringList &kinds);

private:
    QCoro::Task<> enforceBillingWhileConnected(ConnectResponse session);
    QCoro::Task<> pollTick(ConnectResponse session);
    QCoro::Task<> handleUnexpectedDisconnect(ConnectResponse session);
    QCoro::Task<> attemptReconnect();
    QCoro::Task<> handleNetworkChange();
    [[nodiscard]] bool tunnelAppearsStale() const;

    SupervisedConnection m_connection;
    std::shared_ptr<ApiClient> m_api;
    std::shared_ptr<VpnPlatformService> m_tunnel;
    std::shared_ptr<Clock> m_clock;
    QPointer<state::Registry> m_registry;
    int m_reconnectAttempts = 0;
    std::unique_ptr<Timer> m_reconnectTimer;
    std::unique_ptr<Timer> m_pollTimer;
    bool m_handlingUnexpectedDisconnect = false;
    // An admin prompt was cancelled: reconnects wait until the user connects again.
    bool m_awaitingUser = false;
    std::optional<Millis> m_lastBillingCheckAt;
    std::optional<QStringList> m_lastConnectivity;
};

} // namespace tarnvale
