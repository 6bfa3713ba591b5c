#pragma once

#include "core/api/api_client.h"
#include "core/async/clock.h"
#include "core/async/serial_queue.h"
#include "core/async/shared_result.h"
#include "core/state/registry.h"
#include "core/storage/secure_storage.h"
#include "features/devices/services/exit_node_runtime_service.h"

#include <QObject>

#include <chrono>
#include <memory>
#include <optional>

namespace tarnvale {

// Keeps the local node runtime in step with this device's session config. Asked often (every
// shell tick, every connect and disconnect): one sync runs at a time, and any number of
// requests that arrive during a pass are folded into one more pass.
class ExitNodeRuntimeController : public QObject, public std::enable_shared_from_this<ExitNodeRuntimeController> {
    Q_OBJECT
public:
    ExitNodeRuntimeController(std::shared_ptr<ApiClient> api, std::shared_ptr<SecureStorage> storage,
                              std::shared_ptr<ExitNodeRuntimeService> service, std::shared_ptr<Clock> clock);

    // Completes when the run that covers this request has finished. A failing pass is logged,
    // not raised; only a storage failure reading the device id reaches the caller.
    QCoro::Task<> syncLocalNode();
    // Waits for a running sync, then stops the runtime. Never raises. A pause for the admin
    // prompt ends with it: the next account (or the next sign-in) starts afresh.
    QCoro::Task<> stop();

    [[nodiscard]] bool isSyncing() const { return m_flight.isRunning(); }
    // The admin prompt for the node was cancelled or refused: no pass changes the node again until
    // the user resumes. Passes still read the device, so a withdrawn approval or a revocation
    // takes the node down.
    [[nodiscard]] bool awaitingUser() const { return m_awaitingUser; }
    QCoro::Task<> resume();
    // The backend no longer knows this machine's device (404) or refuses it (403): it was revoked
    // from another device, and the node is down.
    [[nodiscard]] bool localDeviceRevoked() const { return m_revoked; }

    // While on, a serving node keeps one request open that the backend answers as soon as the
    // session config differs from the one applied (a long poll), and says so with
    // `sessionConfigChanged`: a client's first handshake then finds its peer instead of waiting
    // for the next periodic pass. The owner of the periodic loop turns it on and runs the pass.
    void setWatching(bool on);
    static constexpr std::chrono::seconds watchWait{10}; // under the client's receive time limit
    // The least time between two asks of the watch: an answer that comes back at once (a proxy
    // that answers for the backend) must not make it ask in a loop.
    static constexpr Millis watchMinimumInterval{1000};

signals:
    void awaitingUserChanged();
    void sessionConfigChanged();
    void localDeviceRevokedChanged();

private:
    QCoro::Task<> drain();
    QCoro::Task<> syncPass();
    void setAwaitingUser(bool awaiting);
    void setRevoked(bool revoked);
    // Runs a change of the runtime after every earlier one has ended: a stop that comes while
    // a pass starts (the sign-in check at start stops what an earlier run left) must not
    // interleave its helper runs with the pass's.
    QCoro::Task<> inTurn(std::function<QCoro::Task<>()> change);
    void stopWatching();
    void watchFrom(const QString &deviceId);
    QCoro::Task<> watch(QString deviceId, quint64 generation);

    std::shared_ptr<ApiClient> m_api;
    std::shared_ptr<SecureStorage> m_storage;
    std::shared_ptr<ExitNodeRuntimeService> m_service;
    std::shared_ptr<Clock> m_clock;
    SingleFlight<void> m_flight;
    SerialQueue m_changes;
    bool m_requested = false;
    bool m_awaitingUser = false;
    bool m_revoked = false;
    bool m_pauseCoversStop = false; // a paused node has asked once to be taken down

    bool m_watchWanted = false;
    bool m_watchUnsupported = false; // the backend answered without holding
    QByteArray m_appliedTag;         // the ETag of the config the runtime has
    quint64 m_watchGeneration = 0;   // bumped whenever a running watch has to end
    std::optional<quint64> m_watchRunningFor;
};

extern const state::Provider<ExitNodeRuntimeService> exitNodeRuntimeServiceProvider;
extern const state::Provider<ExitNodeRuntimeController> exitNodeRuntimeControllerProvider;

} // namespace tarnvale
