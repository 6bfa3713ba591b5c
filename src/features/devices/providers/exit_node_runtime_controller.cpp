/*
 * Keeps this machine's exit node in step with what the backend says about its device.
 * syncLocalNode() leads to passes that read the device and then stop the node or apply the session
 * config to it, with each change to the service going through inTurn(). After a config is applied,
 * a watch asks the backend for a newer version and emits sessionConfigChanged(), leaving the next
 * pass to whoever listens. A declined admin prompt pauses the node until resume() or until it is
 * stopped.
 */
#include "features/devices/providers/exit_node_runtime_controller.h"

#include "core/api/api_client_provider.h"
#include "core/api/api_path.h"
#include "core/async/clock_provider.h"
#include "core/async/detached.h"
#include "core/errors.h"
#include "core/logging/categories.h"
#include "core/storage/secure_storage_provider.h"
#include "features/devices/models/device.h"
#include "features/devices/services/linux_exit_node_runtime_service.h"

namespace tarnvale {

const state::Provider<ExitNodeRuntimeService> exitNodeRuntimeServiceProvider(
    "exitNodeRuntimeServiceProvider", [](state::Ref &ref) -> std::shared_ptr<ExitNodeRuntimeService> {
        return std::make_shared<LinuxExitNodeRuntimeService>(LinuxExitNodeRuntimeService::defaults(*ref.watch(appPathsProvider)));
    });

const state::Provider<ExitNodeRuntimeController> exitNodeRuntimeControllerProvider(
    "exitNodeRuntimeControllerProvider", [](state::Ref &ref) {
        return std::make_shared<ExitNodeRuntimeController>(ref.watch(apiClientProvider), ref.watch(secureStorageProvider),
                                                           ref.watch(exitNodeRuntimeServiceProvider), ref.read(clockProvider));
    });

// The controller must be owned by a std::shared_ptr: its coroutines call shared_from_this() and
// hold the result, which keeps the controller alive while they wait.
ExitNodeRuntimeController::ExitNodeRuntimeController(std::shared_ptr<ApiClient> api, std::shared_ptr<SecureStorage> storage,
                                                     std::shared_ptr<ExitNodeRuntimeService> service, std::shared_ptr<Clock> clock)
    : m_api(std::move(api)), m_storage(std::move(storage)), m_service(std::move(service)), m_clock(std::move(clock)) {}

QCoro::Task<> ExitNodeRuntimeController::syncLocalNode() {
    auto self = shared_from_this();
    m_requested = true;
    auto start = [self]() { return self->drain(); };
    co_await m_flight.run(start);
}

QCoro::Task<> ExitNodeRuntimeController::drain() {
    auto self = shared_from_this();
    while (m_requested) {
        // Cleared before the pass, not after it: a call that arrives while the pass waits sets the
        // flag again and gets a further pass with fresh data. Three such calls during one pass
        // cost one more pass, not three.
        m_requested = false;
        co_await syncPass();
    }
}

QCoro::Task<> ExitNodeRuntimeController::syncPass() {
    auto self = shared_from_this();
    auto api = m_api;
    auto storage = m_storage;
    auto service = m_service;
    std::function<QCoro::Task<>()> stopping = [service]() -> QCoro::Task<> { co_await service->stop(); };
    // A storage failure here is not a sync failure: it ends the run and reaches the callers.
    const std::optional<QString> id = co_await storage->getLocalDeviceId();
    try {
        // No device of this machine (never registered, or revoked here): no node either.
        bool mayServe = false;
        std::optional<Device> device;
        if (id && !id->isEmpty()) {
            const QString devicePath = apiPath(QStringLiteral("/devices/{}"), {*id});
            bool refused = false;
            try {
                device = Device::fromJson(co_await api->get(devicePath));
            } catch (const ApiException &e) {
                // This machine's own device unknown or forbidden: revoked from another device.
                if (e.statusCode() != 404 && e.statusCode() != 403) {
                    // Another failure, such as a 500, says nothing about approval. It goes to the
                    // outer catch, which logs it and leaves the node as it is.
                    throw;
                }
                qCWarning(lcVpnNode).noquote()
                    << QStringLiteral("this device is no longer the account's (the backend answered %1): the node stops").arg(e.statusCode());
                refused = true;
            }
            setRevoked(refused);
            mayServe = device && device->status == QStringLiteral("active") && device->isNodeApproved;
        }
        if (!mayServe) {
            stopWatching();
            if (m_awaitingUser) {
                // Paused at an admin prompt: the withdrawal asks for the prompt once, not on every pass.
                if (m_pauseCoversStop) {
                    co_return;
                }
                // Set before the wait: if the prompt is declined again, the exception skips the
                // end of the pause, the flag stays set, and later passes return above without
                // prompting.
                m_pauseCoversStop = true;
                co_await inTurn(stopping);
                setAwaitingUser(false); // the node is down: nothing is left to resume
                co_return;
            }
            co_await inTurn(stopping);
            co_return;
        }
        if (m_awaitingUser) {
            co_return; // still approved: changes wait until the user resumes
        }
        const QString configPath = apiPath(QStringLiteral("/devices/{}/sessions/config"), {*id});
        const QByteArray anyVersion;
        // The body is parsed without a look at `modified`, so this asks with no known version and
        // no waiting time. Waiting for a change is left to watch().
        const ConditionalAnswer answer = co_await api->getIfChanged(configPath, anyVersion, std::chrono::seconds(0));
        const DeviceSessionConfigResponse config = DeviceSessionConfigResponse::fromJson(answer.body);
        const LocalDeviceIdentity identity = co_await storage->getOrCreateLocalDeviceIdentity();
        co_await storage->getOrCreateVpnExitHelperIdentity();
        const bool breakout = device->preferLocalExitBreakout;
        std::function<QCoro::Task<>()> syncing = [service, config, identity, breakout]() -> QCoro::Task<> {
            co_await service->sync(config, identity, breakout);
        };
        co_await inTurn(syncing);
        // Reached only when the service has applied the config. If sync() throws, the tag of the
        // failed version is not recorded and no watch starts from it.
        m_appliedTag = answer.etag;
        watchFrom(*id);
    } catch (const AuthorizationDeclined &) {
        qCInfo(lcVpnNode) << "node paused: the admin prompt was cancelled or refused";
        setAwaitingUser(true);
    } catch (const std::exception &e) {
        qCWarning(lcVpnNode) << "Exit node sync failed" << e.what();
    }
}

void ExitNodeRuntimeController::setAwaitingUser(bool awaiting) {
    if (m_awaitingUser != awaiting) {
        m_awaitingUser = awaiting;
        // A later pause starts afresh and may ask for its own stop.
        if (!awaiting) {
            m_pauseCoversStop = false;
        }
        emit awaitingUserChanged();
    }
}

QCoro::Task<> ExitNodeRuntimeController::inTurn(std::function<QCoro::Task<>()> change) {
    auto self = shared_from_this();
    co_await m_changes.run<void>(std::move(change));
}

void ExitNodeRuntimeController::setRevoked(bool revoked) {
    if (m_revoked != revoked) {
        m_revoked = revoked;
        emit localDeviceRevokedChanged();
    }
}

QCoro::Task<> ExitNodeRuntimeController::resume() {
    auto self = shared_from_this();
    // Cleared first, because a pass leaves an approved node alone while the pause lasts. Another
    // declined prompt sets it again.
    setAwaitingUser(false);
    co_await syncLocalNode();
}

// Switching on starts nothing by itself: the next pass that applies a config does, through
// watchFrom(). Switching off raises the generation, which a running watch notices after its
// current wait.
void ExitNodeRuntimeController::setWatching(bool on) {
    m_watchWanted = on;
    if (!on) {
        ++m_watchGeneration;
    }
}

void ExitNodeRuntimeController::stopWatching() {
    m_appliedTag.clear();
    ++m_watchGeneration;
}

// Starts at most one watch per generation, and only from a version that has a tag.
void ExitNodeRuntimeController::watchFrom(const QString &deviceId) {
    if (!m_watchWanted || m_watchUnsupported || m_appliedTag.isEmpty() || m_watchRunningFor == m_watchGeneration) {
        return;
    }
    m_watchRunningFor = m_watchGeneration;
    runDetached(watch(deviceId, m_watchGeneration), lcVpnNode(), "watching the session config");
}

QCoro::Task<> ExitNodeRuntimeController::watch(QString deviceId, quint64 generation) {
    auto self = shared_from_this();
    auto api = m_api;
    const QString path = apiPath(QStringLiteral("/devices/{}/sessions/config"), {deviceId});
    // An outdated watch may still be waiting when a new one starts. Example: the watch of
    // generation 4 returns after 5 has begun; the marker says 5, so it is left alone and the new
    // watch still counts as running.
    const auto ended = [this, generation] {
        if (m_watchRunningFor == generation) {
            m_watchRunningFor.reset();
        }
    };
    auto clock = m_clock;
    // Requests start at least this far apart: with a spacing of 5 s and an answer after 2 s, the
    // loop sleeps 3 s. The minimum keeps the spacing from exceeding watchWait, so a request held
    // for the full time adds no sleep.
    const Millis least = std::min<Millis>(watchWait, watchMinimumInterval);
    std::optional<Stopwatch> sinceAsked;
    while (generation == m_watchGeneration && !m_appliedTag.isEmpty()) {
        if (sinceAsked && sinceAsked->elapsed() < least) {
            co_await clock->sleep(least - sinceAsked->elapsed());
            if (generation != m_watchGeneration || m_appliedTag.isEmpty()) {
                break;
            }
        }
        sinceAsked.emplace(*clock);
        // A copy, because a pass may change m_appliedTag during the wait. If this asks from v1 and
        // a pass applies v2 meanwhile, an answer of v2 is no news and the loop asks again from v2.
        const QByteArray known = m_appliedTag;
        ConditionalAnswer answer;
        try {
            answer = co_await api->getIfChanged(path, known, watchWait);
        } catch (const std::exception &e) {
            // The next pass that applies a config watches again: no loop against a failing backend.
            qCInfo(lcVpnNode) << "session config watch ended:" << e.what();
            break;
        }
        if (generation != m_watchGeneration) {
            break;
        }
        if (!answer.held) {
            // A backend that answers at once would have us ask in a loop: the periodic pass alone.
            qCInfo(lcVpnNode) << "the backend does not hold session config requests: the node syncs on its period";
            m_watchUnsupported = true;
            // The marker is cleared before the signal, here and below: a pass started by a
            // listener could otherwise find this generation still marked as running, and
            // watchFrom() would refuse to start.
            ended();
            if (answer.modified && answer.etag != m_appliedTag) {
                emit sessionConfigChanged();
            }
            co_return;
        }
        if (!answer.modified || answer.etag == m_appliedTag) {
            continue; // unchanged, or a pass applied this version meanwhile
        }
        // The pass this asks for applies the new version and watches again from there.
        ended();
        emit sessionConfigChanged();
        co_return;
    }
    ended();
}

// Clearing the request keeps a running drain() from adding another pass. The running one is
// awaited before the node is stopped, as its sync could otherwise bring the node up again
// afterwards. Failures are logged and do not reach the caller.
QCoro::Task<> ExitNodeRuntimeController::stop() {
    auto self = shared_from_this();
    m_requested = false;
    stopWatching();
    if (auto running = m_flight.pending()) {
        try {
            co_await *running;
        } catch (const std::exception &e) {
            qCWarning(lcVpnNode) << "Exit node sync failed" << e.what();
        }
    }
    auto service = m_service;
    std::function<QCoro::Task<>()> stopping = [service]() -> QCoro::Task<> { co_await service->stop(); };
    try {
        co_await inTurn(stopping);
    } catch (const std::exception &e) {
        qCWarning(lcVpnNode) << "stopping the node failed:" << e.what();
    }
    // Whatever the pause or the revocation concerned has ended with the node.
    setAwaitingUser(false);
    setRevoked(false);
}

} // namespace tarnvale
