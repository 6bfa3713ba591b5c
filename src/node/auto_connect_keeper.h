#pragma once

#include "core/api/api_client.h"
#include "core/async/clock.h"
#include "core/state/registry.h"
#include "features/devices/providers/bridge_provider.h"

#include <QString>

#include <memory>
#include <optional>

namespace tarnvale::node {

// Keeps this headless node's session to its auto-connect target, which another device's app
// sets on the backend. Looked up now and every `period` (`retryDelay` after a dial that did
// not end in a session): while the session is not up towards
// the target and nothing else is under way (a connect, a disconnect, a reconnect the
// connection's supervision scheduled), the target is dialled again, so a target that was
// offline, a supervision that gave up and a connect dropped as busy all end in a session. No
// target: any session (also one restored from the last run) is ended.
class AutoConnectKeeper {
public:
    static constexpr Millis period{30000};
    // The next look-up after a dial that did not end in a session, or while the connection was
    // busy: a target that comes online is reached soon, without dialling in a loop.
    static constexpr Millis retryDelay{10000};

    AutoConnectKeeper(state::Registry &registry, QString deviceId);
    ~AutoConnectKeeper();

    void start();
    // No more look-ups; the session is left to the caller.
    void stop();

    // The target the backend holds for `deviceId`; raises what the API client raises.
    static QCoro::Task<std::optional<AutoConnectTarget>> fetchTarget(std::shared_ptr<ApiClient> api, QString deviceId);

private:
    // One look-up and what follows from it, then the next one is scheduled.
    QCoro::Task<> cycle();
    // The time until the next look-up.
    QCoro::Task<Millis> check();

    state::Registry &m_registry;
    QString m_deviceId;
    std::unique_ptr<Timer> m_timer;
    std::optional<QString> m_following; // the target connected to
    bool m_started = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace tarnvale::node
