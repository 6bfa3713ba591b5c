/*
 * Runs the VPN connection as coroutines: a connect saves the wanted request, opens a backend
 * session, brings the tunnel up and publishes the result through setState(), and a teardown undoes
 * this. Other calls can run at each wait, so connect() and tearDown() raise m_connectGeneration,
 * and an older coroutine that finds the number changed gives up. Applying, raising and removing
 * the interface goes through tunnelOperation(), which queues the work and checks the number when
 * its turn comes. An attempt ends the sessions it opened but cannot use. Supervision handles drops
 * and reconnects and reaches back through the callbacks from supervised().
 */
#include "features/vpn/providers/connection_notifier.h"

#include "core/api/api_client_provider.h"
#include "core/api/api_exception.h"
#include "core/api/api_path.h"
#include "core/async/clock_provider.h"
#include "core/async/detached.h"
#include "core/async/time_limit.h"
#include "core/errors.h"
#include "core/logging/categories.h"
#include "core/state/sign_out_hooks.h"
#include "core/storage/secure_storage_provider.h"
#include "features/devices/providers/exit_node_runtime_controller.h"
#include "features/vpn/providers/sessions_history_notifier.h"
#include "services/vpn/vpn_service_provider.h"

#include <QNetworkInformation>

#include <qcoro/qcorosignal.h>

namespace tarnvale {

namespace {

const QString directRoute = QStringLiteral("direct");
const QString hubRoute = QStringLiteral("hub");

// The kinds of connection the machine has, as one connectivity event.
QStringList connectivityKinds(const QNetworkInformation &info) {
    // Checked before the medium, so an offline machine reports "none" even if an adapter still
    // names its medium.
    if (info.reachability() == QNetworkInformation::Reachability::Disconnected) {
        return {QStringLiteral("none")};
    }
    switch (info.transportMedium()) {
    case QNetworkInformation::TransportMedium::Ethernet:
        return {QStringLiteral("ethernet")};
    case QNetworkInformation::TransportMedium::WiFi:
        return {QStringLiteral("wifi")};
    case QNetworkInformation::TransportMedium::Cellular:
        return {QStringLiteral("mobile")};
    case QNetworkInformation::TransportMedium::Bluetooth:
        return {QStringLiteral("bluetooth")};
    default:
        return {QStringLiteral("other")};
    }
}

// Takes the tunnel down for `reason`, ignoring any failure; the record of why goes to the log.
QCoro::Task<> safeDisconnectTunnel(std::shared_ptr<VpnPlatformService> tunnel, QString reason, std::optional<QString> error,
                                   std::optional<ConnectResponse> session) {
    // The parameters are values, not references: they live in the coroutine's frame, while the
    // caller's originals may be gone after the first wait.
    QString record = QStringLiteral("[Tarnvale] tunnel disconnect reason=") + reason;
    if (session && !session->sessionId.isEmpty()) {
        record += QStringLiteral(" session=") + session->sessionId;
    }
    if (error) {
        record += QStringLiteral(" error=") + *error;
    }
    qCInfo(lcVpn).noquote() << record;
    try {
        co_await tunnel->disconnect();
    } catch (const std::exception &e) {
        qCInfo(lcVpn) << "tunnel disconnect failed:" << e.what();
    }
}

// Thrown inside an attempt that a disconnect or a newer attempt superseded: it stops there.
class AttemptSuperseded : public std::exception {
public:
    [[nodiscard]] const char *what() const noexcept override { return "connection attempt superseded"; }
};

// Ends a session on the backend; a failure is only logged (the backend expires it).
QCoro::Task<> endBackendSession(std::shared_ptr<ApiClient> api, QString sessionId) {
    // A teardown without a session passes an empty id; there is nothing to end then, and no
    // request is sent.
    if (sessionId.isEmpty()) {
        co_return;
    }
    try {
        const QString path = apiPath(QStringLiteral("/sessions/{}/disconnect"), {sessionId});
        co_await api->post(path);
    } catch (const std::exception &e) {
        qCInfo(lcVpn) << "ending the session on the backend failed:" << e.what();
    }
}

// Rethrowing is how the exception behind the pointer gets its type back. The pointer must hold an
// exception: rethrowing a null one is undefined behaviour.
QString errorText(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return userMessageOf(e);
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// Counts a connect attempt for as long as its coroutine runs.
class AttemptRunning {
public:
    // The count is shared rather than reached through the notifier, because an attempt's coroutine
    // can outlive the notifier and still has to count down. The owner sits in a QPointer for the
    // same reason.
    AttemptRunning(std::shared_ptr<int> count, ConnectionNotifier *owner) : m_count(std::move(count)), m_owner(owner) { ++*m_count; }
    ~AttemptRunning() {
        // The signal marks the last attempt to end: with two running, the first brings the count
        // to 1 and stays silent, the second brings it to 0 and emits.
        if (--*m_count == 0 && m_owner) {
            emit m_owner->attemptsSettled();
        }
    }
    // A copy would count down a second time without having counted up.
    AttemptRunning(const AttemptRunning &) = delete;
    AttemptRunning &operator=(const AttemptRunning &) = delete;

private:
    std::shared_ptr<int> m_count;
    QPointer<ConnectionNotifier> m_owner;
};

} // namespace

const state::Provider<ConnectionNotifier> connectionProvider("connectionProvider", [](state::Ref &ref) {
    auto notifier = std::make_shared<ConnectionNotifier>(ref.watch(apiClientProvider), ref.watch(vpnServiceProvider),
                                                         ref.watch(secureStorageProvider), ref.read(clockProvider),
                                                         ref.registry());
    // Signing out ends the session with the account's own credentials and takes the tunnel down;
    // the next account starts disconnected, without the wanted connection of this one.
    ref.read(signOutHooksProvider)->add(notifier.get(), [self = QPointer(notifier.get())]() -> QCoro::Task<> {
        // A wanted connection is reason enough to disconnect, even with no tunnel up: a reconnect
        // may be due, and it would run on into the next account.
        if (self && (self->desiredConnection() || self->state().status != VpnConnectionStatus::disconnected)) {
            co_await self->disconnect();
        }
        // The disconnect supersedes running attempts but does not wait for them, and they may
        // still be ending sessions with this account's credentials. Sign-out therefore gives them
        // time, up to the limit. self is checked again because the notifier may have gone during
        // the wait above.
        if (self) {
            co_await self->waitForAttempts(ConnectionNotifier::attemptsSettleLimit);
        }
    });
    // Without a reachability back end no events arrive, and the app works the same.
    if (QNetworkInformation::instance() || QNetworkInformation::loadDefaultBackend()) {
        if (QNetworkInformation *info = QNetworkInformation::instance()) {
            // The raw pointer is fine because the notifier is also the context object of both
            // connections, and Qt drops those when it is destroyed.
            const auto changed = [raw = notifier.get(), info] { raw->onConnectivityChanged(connectivityKinds(*info)); };
            QObject::connect(info, &QNetworkInformation::reachabilityChanged, notifier.get(), changed);
            QObject::connect(info, &QNetworkInformation::transportMediumChanged, notifier.get(), changed);
        }
    }
    return notifier;
});

ConnectionNotifier::ConnectionNotifier(std::shared_ptr<ApiClient> api, std::shared_ptr<VpnPlatformService> tunnel,
                                       std::shared_ptr<SecureStorage> storage, std::shared_ptr<Clock> clock,
                                       state::Registry &registry)
    : m_api(std::move(api)), m_tunnel(std::move(tunnel)), m_storage(std::move(storage)), m_clock(std::move(clock)),
      m_registry(&registry), m_relays(m_api, m_clock), m_usage(std::make_unique<TransferAccounting>(m_tunnel, m_registry)),
      m_supervision(std::make_unique<ConnectionSupervision>(supervised(), m_api, m_tunnel, m_clock, m_registry)) {
    // Initialisation starts here and its result is shared, so any number of connects can wait for
    // the one run. The constructor itself cannot wait, which is why the two loads below run
    // detached.
    m_vpnInitialization.complete(m_tunnel->initialize());
    runDetached(loadMonthlyUsage(), lcVpn(), "loading monthly usage");
    runDetached(restoreDesiredConnection(), lcVpn(), "restoring the desired connection");
}

// Supervision goes first, since its callbacks hold a raw this and read members such as m_state
// that would otherwise be destroyed around it.
ConnectionNotifier::~ConnectionNotifier() { m_supervision.reset(); }

void ConnectionNotifier::setState(VpnConnectionState state) {
    // An equal state emits nothing, so a traffic sample that changed no figure does not wake the
    // listeners.
    if (state == m_state) {
        return;
    }
    m_state = std::move(state);
    emit stateChanged();
}

void ConnectionNotifier::clearError() { setState(m_state.withError(std::nullopt)); }

QCoro::Task<> ConnectionNotifier::restoreDesiredConnection() {
    // The pattern of the coroutines below: after a wait this object may be gone, so self is
    // checked before members are used again, and services needed across a wait are copied into
    // local shared pointers that keep them alive.
    QPointer self(this);
    try {
        auto storage = m_storage;
        auto clock = m_clock;
        const std::optional<json::Json> stored = co_await storage->getDesiredVpnConnection();
        if (!self) {
            co_return;
        }
        m_desired = stored ? ConnectionRequest::fromStored(*stored) : std::nullopt;
        if (!m_desired) {
            // Nothing wanted: a tunnel that outlived its session (a crash, a failed teardown)
            // would carry traffic and DNS that no session accounts for.
            const quint64 generation = m_connectGeneration;
            // The generation is read, not raised, so the clean-up gives way to a connect that
            // comes first: tunnelOperation() then throws AttemptSuperseded, which the handler
            // below logs, and the new tunnel stays untouched.
            auto tunnel = m_tunnel;
            std::function<QCoro::Task<>()> cleanUp = [tunnel]() -> QCoro::Task<> { co_await tunnel->removeLeftovers(); };
            co_await tunnelOperation(generation, cleanUp);
            co_return;
        }
        co_await clock->sleep(restoreDelay);
        if (self) {
            m_supervision->scheduleReconnect(true);
        }
    } catch (const std::exception &e) {
        qCInfo(lcVpn) << "restoring the desired connection failed:" << e.what();
    }
}

QCoro::Task<> ConnectionNotifier::connect(QString mode, QString routeMode, QString sourceDeviceId, QString targetId,
                                          QString targetType, bool isAutomaticReconnect) {
    QPointer self(this);
    // A connect during a connect or a teardown is dropped, not queued. A connect that is still
    // waiting ahead of its switch to connecting is not caught by this test; the newer call then
    // supersedes it through the generation.
    if (m_state.status == VpnConnectionStatus::connecting || m_state.status == VpnConnectionStatus::disconnecting) {
        co_return;
    }
    const AttemptRunning running(m_attemptsRunning, this);
    // Taken before the first wait: a disconnect that comes while this attempt waits wins.
    const quint64 generation = ++m_connectGeneration;
    // self is tested first because the number is read through this. If this attempt took 5 and a
    // disconnect made it 6, the next check returns true and the attempt stops.
    const auto superseded = [&self, this, generation] { return !self || m_connectGeneration != generation; };
    const ConnectionRequest request{sourceDeviceId, targetType, targetId, mode, routeMode};
    // Nothing in this method clears it again, so after a failure the request is still wanted; the
    // saved copy lets the next start restore it.
    m_desired = request;
    auto storage = m_storage;
    auto api = m_api;
    co_await storage->saveDesiredVpnConnection(request.toJson());
    if (superseded()) {
        co_return;
    }
    if (!isAutomaticReconnect) {
        m_supervision->userConnects();
    }
    // A connect while connected replaces the session: the old one ends on the backend, so the
    // account never holds a session without a tunnel.
    if (m_state.status == VpnConnectionStatus::connected && m_state.session) {
        // The id is copied because m_state can change during the wait. The poller stops before the
        // session ends, so that it does not take this deliberate end for a drop.
        const QString replaced = m_state.session->sessionId;
        m_supervision->stopPoller();
        qCInfo(lcVpn).noquote() << "[Tarnvale] session replaced by a new connect session=" + replaced;
        co_await endBackendSession(api, replaced);
        if (superseded()) {
            co_return;
        }
    }
    // A local copy keeps the shared result alive even if the notifier is destroyed while this
    // attempt waits for it.
    SharedResult<void> initialization = m_vpnInitialization;
    co_await initialization;
    if (superseded()) {
        co_return;
    }
    // From here on the test at the top turns other connects away, so it takes a teardown to
    // supersede this attempt.
    setState(m_state.withStatus(VpnConnectionStatus::connecting));

    std::optional<ConnectResponse> response;
    // The handlers below fill these in and the clean-up follows after them, because C++ does not
    // allow co_await inside a catch block.
    QString reason;
    QString message;
    bool declined = false;
    try {
        co_await m_supervision->ensureBillingAllowsConnect();
        if (superseded()) {
            co_return;
        }
        response = co_await connectWithFallback(request, generation);
        VpnConnectionState connected = m_state.disconnected();
        connected.status = VpnConnectionStatus::connected;
        connected.session = response;
        setState(connected);
        co_await startTransferTracking(*response);
        if (superseded()) {
            co_return;
        }
        // Starts after startTransferTracking() has set the session counters to zero; a sample
        // taken earlier would be wiped by that reset.
        m_supervision->startPoller(*response);
        std::shared_ptr<ExitNodeRuntimeController> controller =
            m_registry ? m_registry->read(exitNodeRuntimeControllerProvider) : nullptr;
        if (controller) {
            // A failure here still fails the connect: the handlers below pick it up, and the
            // session and the tunnel are taken down again. In tearDown() the same call is merely
            // logged when it fails.
            co_await controller->syncLocalNode();
        }
        // Only a connect that got all the way counts as a success: one that reached "connected"
        // and then failed still counts toward the attempts, or reconnects would never stop.
        if (self) {
            m_supervision->connectSucceeded();
        }
        co_return;
    } catch (const AttemptSuperseded &) {
        // Whatever superseded this attempt owns the tunnel now; the sessions it opened are ended.
        co_return;
    } catch (const AuthorizationDeclined &e) {
        // The user said no to the admin prompt: no attempt asks again until they connect.
        reason = QStringLiteral("authorization_declined");
        message = e.message();
        declined = true;
    } catch (const ApiException &e) {
        reason = QStringLiteral("connect_api_exception");
        message = e.message();
    } catch (const VpnPlatformException &e) {
        reason = QStringLiteral("connect_platform_exception");
        // Some platform errors carry no text; their code is shown then, so the user does not get
        // an empty message.
        message = e.message().isEmpty() ? e.code() : e.message();
    } catch (const std::exception &e) {
        reason = QStringLiteral("connect_unhandled_exception");
        message = userMessageOf(e);
    }
    // A session opened for this attempt ends with it.
    if (response) {
        // A response is held here when connectWithFallback() succeeded and a later step failed;
        // when it throws, it has ended its own sessions and this block is skipped. The poller is
        // left alone once superseded, since it may by then serve a newer connection.
        if (!superseded()) {
            m_supervision->stopPoller();
        }
        co_await endBackendSession(api, response->sessionId);
    }
    if (superseded()) {
        co_return;
    }
    try {
        co_await takeTunnelDown(generation, reason, message, response);
    } catch (const AttemptSuperseded &) {
        co_return;
    }
    if (superseded()) {
        co_return;
    }
    if (declined) {
        m_supervision->userDeclined();
    }
    // Published last, after the tunnel is down: this state lets a new connect through the test at
    // the top.
    setState(m_state.disconnected(message));
}

// Runs operation in its turn on the queue shared by all tunnel work. The generation is checked
// when the turn comes, not when the work is queued: if attempt 5 waits behind a slow teardown and
// a disconnect raises the number to 6, attempt 5 throws AttemptSuperseded without touching the
// interface.
QCoro::Task<> ConnectionNotifier::tunnelOperation(quint64 generation, std::function<QCoro::Task<>()> operation) {
    QPointer self(this);
    // Named, not a temporary in the co_await: g++ 12 destroys such a temporary twice.
    std::function<QCoro::Task<>()> inTurn = [self, generation, operation]() -> QCoro::Task<> {
        if (!self || self->m_connectGeneration != generation) {
            throw AttemptSuperseded();
        }
        co_await operation();
    };
    co_await m_tunnelOperations.run<void>(inTurn);
}

QCoro::Task<> ConnectionNotifier::takeTunnelDown(quint64 generation, QString reason, std::optional<QString> error,
                                                 std::optional<ConnectResponse> session) {
    auto tunnel = m_tunnel;
    // Kept in a local of this frame, because a coroutine lambda finds its captures in the function
    // object, and that has to live until the operation has finished.
    std::function<QCoro::Task<>()> down = [tunnel, reason, error, session]() -> QCoro::Task<> {
        co_await safeDisconnectTunnel(tunnel, reason, error, session);
    };
    co_await tunnelOperation(generation, down);
}

QCoro::Task<ConnectResponse> ConnectionNotifier::connectWithFallback(ConnectionRequest request, quint64 generation) {
    QPointer self(this);
    auto api = m_api;
    const auto stale = [&self, this, generation] { return !self || m_connectGeneration != generation; };
    // A superseded attempt ends the session it holds and stops: it neither touches the tunnel
    // nor opens another session.
    // (A pointer, so no temporary with a destructor stands in the co_await expressions below.)
    const auto stopIfStale = [&stale, api](const ConnectResponse *held) -> QCoro::Task<> {
        // Called after the waits in this method; while the attempt is current it returns at once
        // and nothing changes. Otherwise it ends the session it was handed, if any, and leaves by
        // exception.
        if (!stale()) {
            co_return;
        }
        if (held) {
            co_await endBackendSession(api, held->sessionId);
        }
        throw AttemptSuperseded();
    };
    // The route mode sets two things. "direct" asks for direct and accepts nothing else; "auto"
    // asks for direct but may fall back to the hub; any other text asks for the hub.
    const bool isAuto = request.routeMode == QStringLiteral("auto");
    const QString requested = (request.routeMode == directRoute || isAuto) ? directRoute : hubRoute;
    const bool strictDirect = requested == directRoute && !isAuto;

    std::optional<ConnectResponse> response;
    bool hubInstead = false;
    try {
        response = co_await startSession(request, requested);
    } catch (const ApiException &e) {
        // A 422 under "auto" leads to the hub. Other errors, and a 422 for a route the user chose,
        // go on to connect(). The second request is made outside the handler, where waiting is
        // allowed.
        if (e.statusCode() != 422 || !isAuto) {
            throw;
        }
        hubInstead = true;
    }
    co_await stopIfStale(response ? &*response : nullptr);
    if (hubInstead) {
        response = co_await startSession(request, hubRoute);
        co_await stopIfStale(response ? &*response : nullptr);
    }
    // What the server chose, not what was asked for: "auto" asks for direct, and if the answer was
    // already "hub", a second hub session after a failure would repeat the same attempt.
    const QString tried = response->activeTransport;
    if (strictDirect && response->activeTransport != directRoute) {
        // The server has opened the session by now, so it is ended before the refusal is thrown.
        co_await endBackendSession(api, response->sessionId);
        throw WireGuardUnavailableException(QStringLiteral("Direct route unavailable. The server selected ") +
                                            response->activeTransport + QStringLiteral(" instead."));
    }

    std::exception_ptr failure;
    try {
        co_await bringTunnelUp(*response, request.sourceDeviceId, generation);
        co_return *response;
    } catch (...) {
        failure = std::current_exception();
    }
    co_await stopIfStale(response ? &*response : nullptr);
    bool supersededWhileQueued = false;
    try {
        // The half-built interface goes before anything else is tried, since the hub attempt
        // further down uses the same one.
        co_await takeTunnelDown(generation, QStringLiteral("bring_tunnel_up_failed"), errorText(failure), response);
    } catch (const AttemptSuperseded &) {
        // Noted instead of thrown at once, so that the session is still ended below before the
        // attempt leaves.
        supersededWhileQueued = true;
    }
    // The session whose tunnel never came up ends here, a hub one too.
    co_await endBackendSession(api, response->sessionId);
    if (supersededWhileQueued) {
        throw AttemptSuperseded();
    }
    bool declined = false;
    QString directFailure;
    // Looks into the stored failure: a declined prompt rules out the second attempt, and other
    // errors leave their text for the combined message at the end.
    try {
        std::rethrow_exception(failure);
    } catch (const AuthorizationDeclined &) {
        declined = true;
    } catch (const std::exception &e) {
        directFailure = userMessageOf(e);
    } catch (...) {
    }
    // A cancelled admin prompt is not asked again through the relay.
    if (strictDirect || tried == hubRoute || declined) {
        // The original exception is passed on, so connect() can still tell a declined prompt from
        // an API or platform error by its type.
        std::rethrow_exception(failure);
    }
    // Without a session, as the first one has been ended above. Skipping this check would let a
    // superseded attempt open another session.
    co_await stopIfStale(nullptr);
    const ConnectResponse second = co_await startSession(request, hubRoute);
    co_await stopIfStale(&second);
    std::exception_ptr secondFailure;
    try {
        co_await bringTunnelUp(second, request.sourceDeviceId, generation);
    } catch (...) {
        secondFailure = std::current_exception();
    }
    if (!secondFailure) {
        co_return second;
    }
    // Just the session ends here. The tunnel is taken down by connect(), whose failure path runs
    // for what is thrown below unless the attempt was superseded.
    co_await endBackendSession(api, second.sessionId);
    // Both ways failed: the user learns what went wrong with each.
    try {
        std::rethrow_exception(secondFailure);
    } catch (const AuthorizationDeclined &) {
        throw;
    } catch (const AttemptSuperseded &) {
        throw;
    } catch (const ApiException &) {
        throw;
    } catch (const std::exception &e) {
        // With no text from the direct attempt the second error goes out unchanged. Otherwise both
        // are joined: "A." and "B" become "A. The relay could not be used either: B".
        if (directFailure.isEmpty()) {
            throw;
        }
        throw WireGuardUnavailableException(directFailure + QStringLiteral(" The relay could not be used either: ") +
                                            userMessageOf(e));
    }
}

QCoro::Task<> ConnectionNotifier::bringTunnelUp(ConnectResponse response, QString sourceDeviceId, quint64 generation) {
    QPointer self(this);
    auto tunnel = m_tunnel;
    // Started before the permission request, so the time reported below covers the prompt and the
    // start of the interface as well as the handshake.
    const Stopwatch stopwatch(*m_clock);
    if (!co_await tunnel->requestPermissionsIfNeeded()) {
        throw WireGuardUnavailableException(QStringLiteral("VPN permission was denied."));
    }
    WireGuardConfig config = response.wireguard;
    // The backend sends no private key; the reference is set on a copy, so the session in response
    // keeps what the backend answered.
    config.interface.privateKeyRef = QStringLiteral("local");
    const json::OrderedJson tunnelConfig = config.toJson();
    if (!self) {
        throw AttemptSuperseded();
    }
    // The config file and the interface are shared by every attempt: writing one and bringing
    // the other up is one step that a superseded attempt never starts.
    std::function<QCoro::Task<>()> up = [tunnel, tunnelConfig]() -> QCoro::Task<> {
        co_await tunnel->applyConfig(tunnelConfig);
        co_await tunnel->connect();
    };
    co_await tunnelOperation(generation, up);
    // Waits outside the queue: a disconnect during this time gets its turn and can take the tunnel
    // down, instead of waiting for the handshake to time out.
    const bool ok = co_await tunnel->waitForHandshake(handshakeTimeout);
    // A handshake result that comes after the attempt was superseded says nothing about the route,
    // because the tunnel may already be down or another's; it is not reported.
    if (!self || m_connectGeneration != generation) {
        throw AttemptSuperseded();
    }
    // Sent for success and failure alike, and before the throws below, so the backend also hears
    // of routes that did not work.
    reportNetworkPath(response, ok, stopwatch.elapsed().count(), sourceDeviceId);
    if (ok) {
        co_return;
    }
    if (response.activeTransport == directRoute) {
        throw WireGuardUnavailableException(QStringLiteral(
            "The direct VPN route did not complete a WireGuard handshake. The selected node is reachable enough to "
            "start the tunnel, but it is not exchanging traffic."));
    }
    throw WireGuardUnavailableException(
        QStringLiteral("The VPN tunnel started, but the remote peer never completed a WireGuard handshake."));
}

QCoro::Task<ConnectResponse> ConnectionNotifier::startSession(ConnectionRequest request, QString requestedRoute) {
    auto api = m_api;
    // requestedRoute replaces the mode kept in the request. Both callers pass "direct" or "hub",
    // so "auto" does not go out to the backend. The empty list is filled by the measurement below.
    ConnectRequest body{request.sourceDeviceId, request.targetType, request.targetId, request.mode, requestedRoute, {}};
    body.relayLatencyReports = co_await m_relays.measure(request.sourceDeviceId);
    const json::OrderedJson payload = body.toJson();
    const json::Json answer = co_await api->post(QStringLiteral("/sessions/connect"), payload);
    co_return ConnectResponse::fromJson(answer);
}

void ConnectionNotifier::reportNetworkPath(ConnectResponse session, bool handshakeSucceeded, qint64 elapsedMs,
                                           QString sourceDeviceId) {
    json::OrderedJson body{{"source_device_id", sourceDeviceId.toStdString()},
                           {"session_id", session.sessionId.toStdString()},
                           {"target_device_id", session.resolvedDeviceId.toStdString()},
                           {"transport", session.activeTransport.toStdString()},
                           {"handshake_succeeded", handshakeSucceeded},
                           {"handshake_ms", elapsedMs}};
    if (!handshakeSucceeded) {
        body["failure_reason"] = "wireguard_handshake_timeout";
    }
    // Fire and forget: a lost report never holds up or fails the connection.
    [](std::shared_ptr<ApiClient> api, json::OrderedJson payload) -> QCoro::Task<> {
        // What it needs comes in as parameters, which are moved into the coroutine's frame;
        // captures would be gone with the temporary lambda at the end of the statement, while the
        // upload still runs.
        try {
            co_await api->post(QStringLiteral("/nodes/path-report"), payload);
        } catch (const std::exception &e) {
            qCWarning(lcNetworkPath).noquote() << "[Tarnvale] network path report upload failed: " + userMessageOf(e);
        }
    }(m_api, std::move(body));
}

QCoro::Task<> ConnectionNotifier::disconnect() { return tearDown(true); }

QCoro::Task<> ConnectionNotifier::waitForAttempts(Millis limit) {
    if (*m_attemptsRunning == 0) {
        co_return;
    }
    QPointer self(this);
    auto clock = m_clock;
    auto settled = [](QPointer<ConnectionNotifier> notifier) -> QCoro::Task<> {
        // Checked again inside, because the signal is not repeated: if the last attempt ended
        // before this coroutine got here, waiting for it would run into the time limit.
        if (notifier && notifier->attemptsRunning() > 0) {
            co_await qCoro(notifier.data(), &ConnectionNotifier::attemptsSettled);
        }
    };
    try {
        co_await withTimeLimit(*clock, limit, settled(self));
    } catch (const TimeLimitExceeded &) {
        // Running out of time is not an error for the caller; the attempts left were superseded or
        // go on by themselves.
        qCWarning(lcVpn) << "a connect attempt still runs; going on without it";
    }
}

// Leaves the stored request in place, so restoreDesiredConnection() finds it at the next start and
// reconnects; disconnect() clears it.
QCoro::Task<> ConnectionNotifier::shutDown() { return tearDown(false); }

QCoro::Task<> ConnectionNotifier::tearDown(bool forgetWanted) {
    QPointer self(this);
    auto storage = m_storage;
    auto tunnel = m_tunnel;
    auto api = m_api;
    // Every attempt still running is superseded from here on: none of them touches the tunnel
    // again, and their sessions end where they stop.
    const quint64 generation = ++m_connectGeneration;
    // Cleared at once and in both cases, so supervision sees nothing wanted and has no reason to
    // reconnect during the teardown. The stored copy is dealt with further down.
    m_desired.reset();
    m_supervision->stop();
    // Copied before the waits, since the final report and the backend call need this session
    // whatever m_state holds by then.
    const std::optional<ConnectResponse> session = m_state.session;
    const QString sessionId = session ? session->sessionId : QString();
    qCInfo(lcVpn).noquote() << (forgetWanted ? QStringLiteral("[Tarnvale] disconnect reason=manual_disconnect session=")
                                             : QStringLiteral("[Tarnvale] disconnect reason=app_quit session=")) +
                                   sessionId;
    setState(m_state.withStatus(VpnConnectionStatus::disconnecting));
    if (forgetWanted) {
        try {
            co_await storage->clearDesiredVpnConnection();
        } catch (const std::exception &e) {
            qCWarning(lcVpn) << "forgetting the desired connection failed:" << e.what();
        }
        if (!self) {
            co_return;
        }
    }
    std::optional<QString> teardownFailure;
    try {
        if (session) {
            // The last sample is taken while the interface is still up, so the report includes
            // traffic since the previous one.
            co_await sampleTransferStats();
            if (self) {
                m_usage->report(*session);
            }
        }
        if (self) {
            // Calls the tunnel directly, not through safeDisconnectTunnel(), which would swallow
            // the failure that has to reach the user here.
            std::function<QCoro::Task<>()> down = [tunnel]() -> QCoro::Task<> { co_await tunnel->disconnect(); };
            co_await tunnelOperation(generation, down);
        }
    } catch (const AttemptSuperseded &) {
        // A newer connect owns the tunnel now.
    } catch (const std::exception &e) {
        // Not a success: the tunnel may still carry traffic, and the user must know.
        qCWarning(lcVpn) << "taking the tunnel down failed:" << e.what();
        teardownFailure = QStringLiteral("The VPN tunnel could not be taken down (%1). It may still be up until Tarnvale "
                                         "takes it down at its next start.")
                              .arg(userMessageOf(e));
    }
    // Runs whether or not the tunnel came down, so a failed teardown does not leave the session
    // open on the backend as well.
    co_await endBackendSession(api, sessionId);
    // Something newer has raised the number and now decides what the state shows; writing
    // disconnected here would overwrite it.
    if (!self || m_connectGeneration != generation) {
        co_return;
    }
    // The node runtime re-syncs; its failure must not leave the state disconnecting.
    try {
        std::shared_ptr<ExitNodeRuntimeController> controller =
            m_registry ? m_registry->read(exitNodeRuntimeControllerProvider) : nullptr;
        if (controller) {
            co_await controller->syncLocalNode();
        }
    } catch (const std::exception &e) {
        qCWarning(lcVpnNode) << "Exit node sync failed" << e.what();
    }
    if (!self || m_connectGeneration != generation) {
        co_return;
    }
    m_usage->forget();
    setState(m_state.disconnected(teardownFailure));
    if (m_registry) {
        std::shared_ptr<SessionsHistoryNotifier> history = m_registry->read(sessionsHistoryProvider);
        // Refreshed after the session has been ended on the backend, so the new list can include
        // it. It runs detached, and the teardown does not wait for it.
        runDetached(history->fetch(), lcVpn(), "refreshing the session history");
    }
}

// --- What supervision asks of the connection ------------------------------------------------

// Plain lambdas that start a member coroutine: a coroutine lambda's captures would go with the
// function object while it waits.
SupervisedConnection ConnectionNotifier::supervised() {
    // The callbacks hold a raw this, which is valid because the destructor drops supervision
    // before the other members. The state is handed out by reference, so supervision sees the
    // current one at each call.
    SupervisedConnection connection;
    connection.state = [this]() -> const VpnConnectionState & { return m_state; };
    connection.wanted = [this] { return m_desired.has_value(); };
    connection.reconnect = [this] { return reconnectWanted(); };
    connection.sampleTransfer = [this] { return sampleTransferStats(); };
    connection.endDroppedSession = [this](ConnectResponse session) { return endDroppedSession(std::move(session)); };
    connection.endSessionForGood = [this](ConnectResponse session) { return endSessionForGood(std::move(session)); };
    connection.showDisconnected = [this](const QString &message) { showDisconnected(message); };
    connection.showError = [this](const QString &message) { setState(m_state.withError(message)); };
    return connection;
}

QCoro::Task<> ConnectionNotifier::reconnectWanted() {
    // The caller must have found wanted() true, as an empty request is not checked for here. The
    // last argument marks the attempt as automatic, so it does not count as the user connecting.
    const ConnectionRequest desired = *m_desired;
    co_await connect(desired.mode, desired.routeMode, desired.sourceDeviceId, desired.targetId, desired.targetType, true);
}

QCoro::Task<bool> ConnectionNotifier::endDroppedSession(ConnectResponse session) {
    QPointer self(this);
    auto api = m_api;
    // Read, not raised: if the user connects or disconnects meanwhile, their call wins and the
    // result below is false, telling supervision to leave the connection alone.
    const quint64 generation = m_connectGeneration;
    // The dead interface goes first: with an exit session its routes would swallow the
    // session's end and the reconnect.
    try {
        co_await takeTunnelDown(generation, QStringLiteral("tunnel_dropped"), std::nullopt, session);
    } catch (const AttemptSuperseded &) {
    }
    if (!session.sessionId.isEmpty()) {
        if (self) {
            m_usage->report(session);
        }
        co_await endBackendSession(api, session.sessionId);
    }
    co_return self && m_connectGeneration == generation;
}

QCoro::Task<bool> ConnectionNotifier::endSessionForGood(ConnectResponse session) {
    QPointer self(this);
    auto api = m_api;
    auto storage = m_storage;
    // Both the request in memory and its stored copy go, so neither a reconnect nor the next start
    // brings the connection back.
    m_desired.reset();
    co_await storage->clearDesiredVpnConnection();
    if (!self) {
        co_return false;
    }
    // Reported while the figures are still there; showDisconnected() discards them.
    m_usage->report(session);
    const quint64 generation = m_connectGeneration;
    co_await takeTunnelDown(generation, QStringLiteral("billing_no_longer_allows_vpn"), std::nullopt, session);
    co_await endBackendSession(api, session.sessionId);
    co_return self && m_connectGeneration == generation;
}

void ConnectionNotifier::showDisconnected(const QString &message) {
    m_usage->forget();
    setState(m_state.disconnected(message));
}

void ConnectionNotifier::onConnectivityChanged(const QStringList &kinds) { m_supervision->onConnectivityChanged(kinds); }

// --- Traffic -------------------------------------------------------------------------------

QCoro::Task<> ConnectionNotifier::startTransferTracking(ConnectResponse session) {
    QPointer self(this);
    m_supervision->forgetBillingCheck();
    co_await m_usage->start();
    if (!self) {
        co_return;
    }
    // Copied after the wait, not before it, so that changes made to the state in the meantime are
    // kept.
    VpnConnectionState next = m_state;
    next.session = session;
    next.sessionDownloadBytes = 0;
    next.sessionUploadBytes = 0;
    setState(next.withError(std::nullopt));
}

QCoro::Task<> ConnectionNotifier::sampleTransferStats() {
    QPointer self(this);
    const std::optional<VpnTransferStats> sample = co_await m_usage->read();
    if (!self || !sample) {
        co_return;
    }
    // The sums so far go in and the new ones come back, together with the session id, which is
    // unset when no session is held.
    const TransferFigures figures =
        m_usage->add(*sample, m_state.sessionDownloadBytes, m_state.sessionUploadBytes,
                     m_state.session ? std::optional(m_state.session->sessionId) : std::nullopt);
    VpnConnectionState next = m_state;
    next.sessionDownloadBytes = figures.sessionDownloadBytes;
    next.sessionUploadBytes = figures.sessionUploadBytes;
    // Without month totals the figures already shown stay, instead of falling to zero.
    if (figures.month) {
        next.monthlyDownloadBytes = figures.month->downloadBytes;
        next.monthlyUploadBytes = figures.month->uploadBytes;
    }
    setState(next);
}

QCoro::Task<> ConnectionNotifier::loadMonthlyUsage() {
    try {
        // Nothing here waits, so this needs no guard as in the other coroutines. With no stored
        // totals the state is left as it is.
        const std::optional<TrafficUsageTotals> totals = m_usage->monthlyTotals();
        if (!totals) {
            co_return;
        }
        VpnConnectionState next = m_state;
        next.monthlyDownloadBytes = totals->downloadBytes;
        next.monthlyUploadBytes = totals->uploadBytes;
        setState(next);
    } catch (const std::exception &e) {
        qCInfo(lcVpn) << "loading monthly usage failed:" << e.what();
    }
    co_return;
}

} // namespace tarnvale
