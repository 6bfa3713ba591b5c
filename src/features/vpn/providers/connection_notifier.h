#pragma once

#include "core/api/api_client.h"
#include "core/async/clock.h"
#include "core/async/serial_queue.h"
#include "core/async/shared_result.h"
#include "core/state/registry.h"
#include "core/storage/secure_storage.h"
#include "features/vpn/providers/connection_state.h"
#include "features/vpn/providers/connection_supervision.h"
#include "features/vpn/providers/transfer_accounting.h"
#include "features/vpn/services/relay_prober.h"
#include "services/vpn/vpn_platform_service.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <memory>

namespace tarnvale {

// A platform tunnel failure that carries a code (a real tunnel's; the Linux stub raises none).
class VpnPlatformException : public std::runtime_error {
public:
    VpnPlatformException(QString code, QString message)
        : std::runtime_error((message.isEmpty() ? code : message).toStdString()), m_code(std::move(code)),
          m_message(std::move(message)) {}
    [[nodiscard]] const QString &code() const { return m_code; }
    [[nodiscard]] const QString &message() const { return m_message; }

private:
    QString m_code;
    QString m_message;
};

// Opens, keeps and closes the user's VPN session: asks the backend for a session (direct
// first, the relay hub as fallback), brings the tunnel up, hands it to its supervision (poll,
// reconnects, network changes, billing) and its traffic accounting, and remembers the wanted
// connection across restarts.
class ConnectionNotifier : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds restoreDelay{3000};
    static constexpr std::chrono::milliseconds handshakeTimeout{15000};

    ConnectionNotifier(std::shared_ptr<ApiClient> api, std::shared_ptr<VpnPlatformService> tunnel,
                       std::shared_ptr<SecureStorage> storage, std::shared_ptr<Clock> clock, state::Registry &registry);
    ~ConnectionNotifier() override;

    [[nodiscard]] const VpnConnectionState &state() const { return m_state; }
    // The connection the user wants kept up, if any (set by connect, cleared by disconnect).
    [[nodiscard]] const std::optional<ConnectionRequest> &desiredConnection() const { return m_desired; }

    QCoro::Task<> connect(QString mode, QString routeMode, QString sourceDeviceId, QString targetId, QString targetType,
                          bool isAutomaticReconnect = false);
    // The user's disconnect: the tunnel goes down, the session ends and the wanted connection is
    // forgotten.
    QCoro::Task<> disconnect();
    // Quitting: the same, but the wanted connection stays stored for the next start.
    QCoro::Task<> shutDown();
    // Completes once no connect attempt runs any more, or after `limit`. A superseded attempt
    // ends the backend session it opened only when it next resumes: a sign-out or a quit waits
    // for that while the credentials and the process are still there.
    QCoro::Task<> waitForAttempts(Millis limit);
    static constexpr Millis attemptsSettleLimit{15000};
    [[nodiscard]] int attemptsRunning() const { return *m_attemptsRunning; }
    // Supervision has a reconnect scheduled.
    [[nodiscard]] bool reconnectPending() const { return m_supervision->reconnectPending(); }
    void clearError();

    // One connectivity event: the kinds of connection the machine has now. Repeats are ignored.
    void onConnectivityChanged(const QStringList &kinds);

signals:
    void stateChanged();
    void attemptsSettled();

private:
    void setState(VpnConnectionState state);
    QCoro::Task<> tearDown(bool forgetWanted);
    QCoro::Task<> restoreDesiredConnection();
    QCoro::Task<ConnectResponse> connectWithFallback(ConnectionRequest request, quint64 generation);
    QCoro::Task<> bringTunnelUp(ConnectResponse response, QString sourceDeviceId, quint64 generation);
    // Runs a step that changes the tunnel in turn with every other one; an attempt that was
    // superseded by then never starts it (AttemptSuperseded).
    QCoro::Task<> tunnelOperation(quint64 generation, std::function<QCoro::Task<>()> operation);
    QCoro::Task<> takeTunnelDown(quint64 generation, QString reason, std::optional<QString> error,
                                 std::optional<ConnectResponse> session);
    QCoro::Task<ConnectResponse> startSession(ConnectionRequest request, QString requestedRoute);
    void reportNetworkPath(ConnectResponse session, bool handshakeSucceeded, qint64 elapsedMs, QString sourceDeviceId);

    // What supervision asks of this connection.
    SupervisedConnection supervised();
    QCoro::Task<> reconnectWanted();
    QCoro::Task<bool> endDroppedSession(ConnectResponse session);
    QCoro::Task<bool> endSessionForGood(ConnectResponse session);
    void showDisconnected(const QString &message);

    // Traffic: the session's and the month's figures in the state.
    QCoro::Task<> startTransferTracking(ConnectResponse session);
    QCoro::Task<> sampleTransferStats();
    QCoro::Task<> loadMonthlyUsage();

    std::shared_ptr<ApiClient> m_api;
    std::shared_ptr<VpnPlatformService> m_tunnel;
    std::shared_ptr<SecureStorage> m_storage;
    std::shared_ptr<Clock> m_clock;
    QPointer<state::Registry> m_registry;
    VpnConnectionState m_state;

    SharedResult<void> m_vpnInitialization;
    SerialQueue m_tunnelOperations;
    std::optional<ConnectionRequest> m_desired;
    quint64 m_connectGeneration = 0;
    std::shared_ptr<int> m_attemptsRunning = std::make_shared<int>(0);
    RelayProber m_relays;
    std::unique_ptr<TransferAccounting> m_usage;
    // Last: its timers go first when the holder does.
    std::unique_ptr<ConnectionSupervision> m_supervision;
};

extern const state::Provider<ConnectionNotifier> connectionProvider;

} // namespace tarnvale
