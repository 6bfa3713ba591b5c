/*
 * Runs a loop that schedules itself: cycle() awaits check(), which compares the backend's target
 * with the connection, acts on the difference and returns the delay for the next timer. The timer
 * is armed only after a check has ended, so checks do not overlap. Because a coroutine can outlive
 * the keeper, each holds its own copy of m_alive and tests it after a suspension before using
 * members again.
 */
#include "node/auto_connect_keeper.h"

#include "core/api/api_client_provider.h"
#include "core/api/api_path.h"
#include "core/async/clock_provider.h"
#include "core/async/detached.h"
#include "core/logging/categories.h"
#include "features/vpn/providers/connection_notifier.h"
#include "features/vpn/providers/nodes_notifier.h"

namespace tarnvale::node {

AutoConnectKeeper::AutoConnectKeeper(state::Registry &registry, QString deviceId)
    : m_registry(registry), m_deviceId(std::move(deviceId)) {}

AutoConnectKeeper::~AutoConnectKeeper() { *m_alive = false; }

void AutoConnectKeeper::start() {
    if (m_started) {
        return;
    }
    m_started = true;
    runDetached(cycle(), lcVpn(), "auto-connect check");
}

void AutoConnectKeeper::stop() {
    // Dropping the timer cancels the waiting look-up, and the flag cleared next keeps a running
    // check from arming another. m_started stays true, so a later start() does nothing.
    m_timer.reset();
    *m_alive = false;
}

QCoro::Task<> AutoConnectKeeper::cycle() {
    const std::shared_ptr<bool> alive = m_alive;
    // Used when check() throws, for example out of a connect, so the loop goes on after a failure.
    Millis next = period;
    try {
        next = co_await check();
    } catch (const std::exception &e) {
        qCWarning(lcVpn) << "auto-connect check failed:" << e.what();
    }
    if (!*alive) {
        co_return;
    }
    m_timer = m_registry.read(clockProvider)->singleShot(next, [this] { runDetached(cycle(), lcVpn(), "auto-connect check"); });
}

QCoro::Task<std::optional<AutoConnectTarget>> AutoConnectKeeper::fetchTarget(std::shared_ptr<ApiClient> api, QString deviceId) {
    const QString path = apiPath(QStringLiteral("/devices/{}/auto-connect"), {deviceId});
    const json::Json body = co_await api->get(path);
    json::requireObject(body, "auto-connect");
    const json::Json *target = json::find(body, {"target"});
    // A missing target is a valid answer and ends the session in check(), whereas a failed request
    // throws and leaves the session alone.
    if (target == nullptr) {
        co_return std::nullopt;
    }
    co_return AutoConnectTarget::fromJson(*target);
}

QCoro::Task<Millis> AutoConnectKeeper::check() {
    const std::shared_ptr<bool> alive = m_alive;
    std::optional<AutoConnectTarget> target;
    try {
        target = co_await fetchTarget(m_registry.read(apiClientProvider), m_deviceId);
    } catch (const std::exception &e) {
        if (*alive) {
            qCInfo(lcVpn) << "auto-connect target unavailable, keeping what runs:" << e.what();
        }
        co_return period;
    }
    if (!*alive) {
        co_return period;
    }
    std::shared_ptr<ConnectionNotifier> connection = m_registry.read(connectionProvider);
    const VpnConnectionStatus status = connection->state().status;
    // Busy: what runs finishes first; a look-up soon decides again.
    if (status == VpnConnectionStatus::connecting || status == VpnConnectionStatus::disconnecting) {
        co_return retryDelay;
    }
    const std::optional<ConnectionRequest> desired = connection->desiredConnection();
    if (!target) {
        m_following.reset();
        // Either sign is enough: a connection still desired while the status is disconnected is
        // ended too.
        if (desired || status != VpnConnectionStatus::disconnected) {
            qCInfo(lcVpn) << "no auto-connect target: disconnecting";
            co_await connection->disconnect();
        }
        co_return period;
    }
    const bool towardsTarget = desired && desired->targetId == target->id;
    // A session towards another device, or one to this target that is down with no reconnect
    // pending, falls through to the dial below.
    if (towardsTarget && (status == VpnConnectionStatus::connected || connection->reconnectPending())) {
        m_following = target->id;
        co_return period;
    }
    // m_following only chooses the log text; the dial follows in both cases.
    if (m_following == target->id) {
        qCInfo(lcVpn) << "auto-connect: the session to" << target->deviceName << "is not up; dialling again";
    } else {
        qCInfo(lcVpn) << "auto-connect to" << target->deviceName << target->id;
    }
    m_following = target->id;
    const QString routeMode = m_registry.read(nodeRouteModeProvider)->routeModeForNode(target->id);
    const QString mode = QStringLiteral("peer");
    const QString targetType = QStringLiteral("device");
    co_await connection->connect(mode, routeMode, m_deviceId, target->id, targetType);
    if (!*alive) {
        co_return period;
    }
    co_return connection->state().status == VpnConnectionStatus::connected ? period : retryDelay;
}

} // namespace tarnvale::node
