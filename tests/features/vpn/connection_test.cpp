// The connection state machine and its supervision, in virtual time against the dev backend,
// with a test tunnel where a handshake must fail or a drop must happen.
#include "core/async/shared_result.h"
#include "core/errors.h"
#include "features/devices/providers/exit_node_runtime_controller.h"
#include "features/vpn/providers/connection_notifier.h"
#include "features/vpn/providers/sessions_history_notifier.h"
#include "services/vpn/stub_vpn_service.h"
#include "services/vpn/vpn_service_provider.h"
#include "support/auth_scope.h"
#include "support/counting_node_runtime.h"
#include "support/qt_printers.h"

#include <QTcpServer>

#include <gtest/gtest.h>

#include <deque>

using namespace tarnvale;
using namespace std::chrono_literals;
using tarnvale::testing::await;
using tarnvale::testing::AuthScope;
using tarnvale::testing::TaskProbe;
using Json = json::Json;

namespace {

// A tunnel the test controls: handshakes succeed unless queued otherwise, connects can fail,
// and the status can drop under a live session.
struct TestTunnel : VpnPlatformService {
    // Each wait in this tunnel sleeps on this virtual clock, the one the fixture holds, so a
    // connect or a handshake takes no real time but also ends only when the test moves the clock
    // on.
    std::shared_ptr<Clock> clock;
    Millis connectTime{0};
    // Taken from the front, one per waitForHandshake(); an empty queue means success. With {false,
    // true} an auto connect loses its direct handshake and completes the one through the hub.
    std::deque<bool> handshakes;
    // Lasts until a test resets it, unlike the queues. It decides just those connects that find
    // connectResults empty.
    bool failConnect = false;
    int declineConnects = 0;        // the next connects whose admin prompt the user cancels
    // An entry here beats failConnect for its one connect. With {true, false} the first tunnel
    // comes up and the second throws, and later connects follow failConnect again.
    std::deque<bool> connectResults; // the next connects' outcomes (false: it cannot start)
    // Tests write disconnected here directly to play a drop. That bypasses disconnect(), so
    // neither the disconnects count nor the events list changes and the notifier has to find out
    // through getStatus().
    VpnStatus status = VpnStatus::disconnected;
    std::vector<Json> configs;
    // Noted on entry to connect(), before the outcome is known, so declined and failed connects
    // count as attempts too.
    std::vector<Millis> connectTimes;
    // Set once and then kept. A query made before any connect also sets it, so a test that
    // measures a drop must reset it before it changes the status.
    std::optional<Millis> dropSeenAt; // the first status query that reported a drop
    std::optional<VpnTransferStats> counters;
    int disconnects = 0;
    Millis handshakeTime{0};
    bool failDisconnect = false;
    // True exactly while waitForHandshake() sleeps, which gives a test a moment to interrupt. It
    // needs a non-zero handshakeTime to last over a clock step.
    bool waitingForHandshake = false;
    std::vector<std::string> events; // "apply", "up", "down", in the order they reached the tunnel

    explicit TestTunnel(std::shared_ptr<Clock> c) : clock(std::move(c)) {}

    QCoro::Task<> initialize() override { co_return; }
    QCoro::Task<bool> requestPermissionsIfNeeded() override { co_return true; }
    QCoro::Task<> applyConfig(json::OrderedJson config) override {
        // Going through text turns the ordered JSON into the plain type the tests index by key.
        // One entry per applied config also makes the list a count of the tunnels that were tried.
        configs.push_back(Json::parse(config.dump()));
        events.push_back("apply");
        co_return;
    }
    QCoro::Task<> connect() override {
        connectTimes.push_back(clock->monotonic());
        events.push_back("up");
        // A declined prompt is settled before the queue is looked at, so it uses up no entry of
        // connectResults. The status stays as it was, since nothing was started.
        if (declineConnects > 0) {
            --declineConnects;
            throw AuthorizationDeclined(QStringLiteral("The administrator prompt was cancelled or refused, so nothing was changed."));
        }
        bool fails = failConnect;
        if (!connectResults.empty()) {
            fails = !connectResults.front();
            connectResults.pop_front();
        }
        if (fails) {
            throw WireGuardUnavailableException(QStringLiteral("tunnel could not start"));
        }
        // The status shows connecting before the sleep so that a test can catch the attempt
        // halfway. Once the sleep ends the status becomes connected even if disconnect() ran in
        // between, so a test that finds the tunnel down at the end has seen a takedown that held.
        status = VpnStatus::connecting;
        // The coroutine keeps its own reference to the clock for the length of the sleep. The
        // tunnel must still exist when the sleep ends, because the next statement writes to a
        // member.
        auto c = clock;
        co_await c->sleep(connectTime);
        status = VpnStatus::connected;
    }
    // The caller's timeout is ignored: the wait takes handshakeTime and then gives its verdict.
    // The queue is read after the sleep, so a test may still change the outcome while the wait is
    // running.
    QCoro::Task<bool> waitForHandshake(std::chrono::milliseconds) override {
        waitingForHandshake = true;
        auto c = clock;
        co_await c->sleep(handshakeTime);
        waitingForHandshake = false;
        bool ok = true;
        if (!handshakes.empty()) {
            ok = handshakes.front();
            handshakes.pop_front();
        }
        co_return ok;
    }
    QCoro::Task<VpnStatus> getStatus() override {
        if (status == VpnStatus::disconnected && !dropSeenAt) {
            dropSeenAt = clock->monotonic();
        }
        co_return status;
    }
    QCoro::Task<std::optional<VpnTransferStats>> getTransferStats() override { co_return counters; }
    QCoro::Task<> disconnect() override {
        // Counted and logged before the possible failure, so a refused takedown still shows as a
        // try. On failure the status stays what it was, as with a real tunnel that remains up.
        ++disconnects;
        events.push_back("down");
        if (failDisconnect) {
            throw WireGuardUnavailableException(QStringLiteral("Request dismissed"));
        }
        status = VpnStatus::disconnected;
        co_return;
    }
};


// The interim error between a drop and the outcome of the reconnect. Tests that wait for the final
// error have to rule this one out, or they would stop too early.
const QString dropped = QStringLiteral("VPN tunnel dropped. Reconnecting…");

// The AuthScope base supplies the registry, backend, store and clock. Bases are constructed before
// members, which is what lets the tunnel's initializer below use the clock.
struct ConnectionFixture : ::testing::Test, AuthScope {
    std::shared_ptr<TestTunnel> tunnel = std::make_shared<TestTunnel>(clock);
    std::shared_ptr<tarnvale::testing::CountingNodeRuntime> runtime = std::make_shared<tarnvale::testing::CountingNodeRuntime>();
    std::string owner;
    devbackend::DeviceRecord mine;
    devbackend::DeviceRecord target;

    ConnectionFixture() {
        // The overrides go in before the sign-in, so anything built from then on already gets the
        // test tunnel and the counting runtime.
        registry.overrideValue(vpnServiceProvider, std::static_pointer_cast<VpnPlatformService>(tunnel));
        registry.overrideValue(exitNodeRuntimeServiceProvider, std::static_pointer_cast<ExitNodeRuntimeService>(runtime));
        signIn();
        owner = server.backend().accounts().checkPassword(email.toStdString(), password.toStdString())->id;
        devbackend::DeviceRecord record;
        record.ownerId = owner;
        record.platform = "linux";
        record.deviceName = "Home Server";
        record.publicKey = devbackend::DeviceStore::randomPublicKey();
        record.publicIpv4 = "198.51.100.24";
        // The same record is then changed and added a second time as this laptop. Each field that
        // must differ has to be set again before the second add: name, key and public address.
        target = server.backend().devices().add(record);
        record.deviceName = "This Laptop";
        // The laptop's backend record carries the public key of the identity in local storage, and
        // its id is saved there below, so that backend and store agree on which device this is.
        record.publicKey = await(store.storage->getOrCreateLocalDeviceIdentity()).publicKey.toStdString();
        record.publicIpv4.reset();
        mine = server.backend().devices().add(record);
        await(store.storage->saveLocalDevice(QString::fromStdString(mine.id), QString::fromStdString(mine.publicKey)));
    }

    // Fire-and-forget reports may still be on the wire: let them land, so no connection is left
    // open for the backend to wait out when it stops.
    void TearDown() override { tarnvale::testing::spin(100); }

    // Looked up anew at each call, since invalidating a provider it depends on replaces the
    // notifier. Don't keep the reference over such a step. The call also makes sure that a
    // notifier exists, which the restore test relies on.
    ConnectionNotifier &connection() { return *registry.read(connectionProvider); }
    const VpnConnectionState &state() { return connection().state(); }
    devbackend::SessionStore &sessions() { return server.backend().sessions(); }

    // Lets real I/O land and moves virtual time on in small steps until `condition` holds.
    bool runUntil(const std::function<bool()> &condition, Millis virtualLimit = 60s, Millis step = 50ms) {
        // Two limits apply: the virtual one is what a test reasons about, the 30 s of real time
        // stop a wait whose clock moves on too slowly. With a condition that is always false this
        // simply lets time pass: 120s in steps of 1s is 120 rounds.
        const Millis end = clock->monotonic() + virtualLimit;
        const auto realDeadline = std::chrono::steady_clock::now() + 30s;
        while (!condition()) {
            if (clock->monotonic() >= end || std::chrono::steady_clock::now() > realDeadline) {
                return false;
            }
            tarnvale::testing::spin(1);
            // Checked again after the event loop ran and before time moves, so work finished by
            // real I/O alone costs no virtual time. Tests that measure durations depend on this.
            if (!condition()) {
                clock->advance(step);
            }
        }
        return true;
    }
    // Returns without waiting, so a test can step in while the attempt runs. The route comes first
    // here but second in the notifier's connect(), and both are strings, so a mix-up would
    // compile.
    TaskProbe<void> startConnect(const QString &route, const QString &mode = QStringLiteral("peer")) {
        return TaskProbe<void>(connection().connect(mode, route, QString::fromStdString(mine.id),
                                                    QString::fromStdString(target.id), QStringLiteral("device")));
    }
    // A failed connect is not an exception: it ends the task normally and leaves its reason in the
    // state, so callers check the status themselves. The assertions here return from this helper
    // alone, not from the test that called it.
    void connectTo(const QString &route) {
        auto probe = startConnect(route);
        ASSERT_TRUE(runUntil([&] { return probe.done(); }));
        ASSERT_FALSE(probe.failed());
    }
    std::vector<Json> bodiesOf(const std::string &method, const std::string &path) {
        std::vector<Json> bodies;
        for (const auto &request : server.backend().requests()) {
            if (request.method == method && request.path == path) {
                // A request without a body still adds an entry, a null one, so the size of the
                // result is the number of requests and the order is that of arrival.
                bodies.push_back(request.body.empty() ? Json() : Json::parse(request.body));
            }
        }
        return bodies;
    }
    std::vector<std::string> endedSessions() {
        std::vector<std::string> ended;
        for (const auto &request : server.backend().requests()) {
            if (request.method == "POST" && request.path.starts_with("/sessions/sess_")) {
                // The id is what remains after the 10 characters of "/sessions/" at the front and
                // 11 at the end: a path of 35 characters gives an id of 14. Any POST below a
                // session is taken for its end, so a new kind of session request would be counted
                // here too.
                ended.push_back(request.path.substr(10, request.path.size() - 10 - 11));
            }
        }
        return ended;
    }
};

} // namespace

TEST_F(ConnectionFixture, ConnectsThroughTheStubTunnelAndDisconnectEndsTheSession) {
    // The real Linux tunnel: 1.5 s of simulated handshake on the clock.
    auto stub = std::make_shared<StubVpnService>(clock);
    // Replaces the fixture's test tunnel before this test first asks for the connection. The
    // fixture's tunnel member is then out of play, and the checks look at the stub instead.
    registry.overrideValue(vpnServiceProvider, std::static_pointer_cast<VpnPlatformService>(stub));
    // A real listening socket, since the relay probe opens a real connection. The second relay has
    // an empty address and is passed over, which leaves one report.
    QTcpServer relay;
    ASSERT_TRUE(relay.listen(QHostAddress::LocalHost));
    sessions().setRelays(Json::array({{{"id", "relay-1"}, {"public_ip", "127.0.0.1"}, {"probe_port", double(relay.serverPort())}},
                                      {{"id", "relay-2"}, {"public_ip", ""}, {"probe_port", 22}}}));

    auto probe = startConnect(QStringLiteral("auto"), QStringLiteral("exit"));
    ASSERT_TRUE(runUntil([&] { return stub->status() == VpnStatus::connecting; }));
    EXPECT_EQ(state().status, VpnConnectionStatus::connecting);
    // runUntil looks again before it moves the clock, so this is the instant at which the stub was
    // first seen connecting, with its whole 1.5 s still ahead.
    const Millis started = clock->monotonic();
    ASSERT_TRUE(runUntil([&] { return probe.done(); }));
    EXPECT_GE(clock->monotonic() - started, 1500ms);
    ASSERT_EQ(state().status, VpnConnectionStatus::connected) << state().error.value_or(QString()).toStdString();
    EXPECT_EQ(state().session->activeTransport, QStringLiteral("direct"));
    EXPECT_EQ(runtime->stops, 1) << "a connect re-syncs the node runtime";

    // What was sent: the request in the backend's key order, with the one probed relay.
    const auto connects = bodiesOf("POST", "/sessions/connect");
    ASSERT_EQ(connects.size(), 1u);
    const auto &request = server.backend().requests();
    const auto sent = std::find_if(request.begin(), request.end(), [](const auto &r) { return r.path == "/sessions/connect"; });
    // The order of the keys is checked on the raw text, because lookups in the parsed body say
    // nothing about order. Position 1 is right behind the opening brace, so the source device
    // comes first.
    const std::string body = sent->body;
    EXPECT_EQ(body.find("\"source_device_id\""), 1u);
    EXPECT_LT(body.find("\"target_id\""), body.find("\"mode\""));
    EXPECT_LT(body.find("\"route_mode\""), body.find("\"use_relay\""));
    EXPECT_LT(body.find("\"use_relay\""), body.find("\"relay_latency_reports\""));
    EXPECT_EQ(connects[0]["use_relay"], false);
    ASSERT_EQ(connects[0]["relay_latency_reports"].size(), 1u);
    EXPECT_EQ(connects[0]["relay_latency_reports"][0]["node_id"], "relay-1");
    EXPECT_EQ(connects[0]["relay_latency_reports"][0]["reachable"], true);
    EXPECT_LT(connects[0]["relay_latency_reports"][0]["latency_ms"].get<double>(), 900);
    EXPECT_EQ(bodiesOf("POST", "/nodes/latency-report").size(), 1u);
    // The path report is sent without the connect waiting for it, so it may arrive after the probe
    // is done and has to be waited for.
    ASSERT_TRUE(runUntil([&] { return bodiesOf("POST", "/nodes/path-report").size() == 1; }));
    const Json path = bodiesOf("POST", "/nodes/path-report")[0];
    EXPECT_EQ(path["handshake_succeeded"], true);
    EXPECT_EQ(path["transport"], "direct");
    EXPECT_GE(path["handshake_ms"].get<qint64>(), 1500);
    EXPECT_FALSE(path.contains("failure_reason"));

    // Copied now, because the disconnect clears the session from the state and the backend still
    // has to be asked about it afterwards.
    const std::string sessionId = state().session->sessionId.toStdString();
    auto off = TaskProbe<void>(connection().disconnect());
    // Checked without running the event loop in between: disconnect() must show its state before
    // it first waits, so the user sees the effect of the click at once.
    EXPECT_EQ(state().status, VpnConnectionStatus::disconnecting);
    ASSERT_TRUE(runUntil([&] { return off.done(); }));
    EXPECT_EQ(state().status, VpnConnectionStatus::disconnected);
    EXPECT_FALSE(state().session);
    EXPECT_EQ(stub->status(), VpnStatus::disconnected);
    EXPECT_EQ(sessions().get(owner, sessionId)->status, "ended");
    EXPECT_EQ(runtime->stops, 2) << "a disconnect re-syncs the node runtime";
    // The stored wish is gone after a disconnect by the user; left in place, it would bring the
    // connection back at the next start.
    EXPECT_EQ(await(store.storage->getDesiredVpnConnection()), std::nullopt);
}

TEST_F(ConnectionFixture, AutoFallsBackToTheHubOn422AndAfterAFailedDirectHandshake) {
    // 422 to the direct request: a hub session at once, no tunnel on the direct route.
    sessions().setRoutePolicy({.refuseDirect = true});
    // Auto asks for a direct session first. The refusal comes before any config is applied, which
    // is why two session requests go with a single tunnel config below.
    connectTo(QStringLiteral("auto"));
    ASSERT_EQ(state().status, VpnConnectionStatus::connected);
    auto connects = bodiesOf("POST", "/sessions/connect");
    ASSERT_EQ(connects.size(), 2u);
    EXPECT_EQ(connects[0]["route_mode"], "direct");
    EXPECT_EQ(connects[1]["route_mode"], "hub");
    EXPECT_EQ(connects[1]["use_relay"], true);
    EXPECT_EQ(tunnel->configs.size(), 1u);
    EXPECT_EQ(tunnel->configs[0]["interface"]["private_key_ref"], "local");
    await(connection().disconnect());

    // Direct granted, handshake fails: reported, taken down, ended, one hub try.
    sessions().setRoutePolicy({});
    // Clears the recorded requests, so the counts below start from zero and the session ended by
    // the disconnect above is not among the ended ones.
    server.backend().clearRecords();
    tunnel->handshakes = {false, true};
    // The tunnel's own counters are not cleared with the backend's records, so the takedown is
    // counted as a difference: exactly one more, for the direct tunnel whose handshake failed.
    const int downBefore = tunnel->disconnects;
    connectTo(QStringLiteral("auto"));
    ASSERT_EQ(state().status, VpnConnectionStatus::connected);
    EXPECT_EQ(state().session->activeTransport, QStringLiteral("hub"));
    connects = bodiesOf("POST", "/sessions/connect");
    ASSERT_EQ(connects.size(), 2u);
    EXPECT_EQ(connects[1]["route_mode"], "hub");
    // Two reports, one per handshake: the failed direct one first, then the hub's. Both are sent
    // in the background, hence the wait.
    ASSERT_TRUE(runUntil([&] { return bodiesOf("POST", "/nodes/path-report").size() == 2; }));
    const Json failed = bodiesOf("POST", "/nodes/path-report")[0];
    EXPECT_EQ(failed["handshake_succeeded"], false);
    EXPECT_EQ(failed["failure_reason"], "wireguard_handshake_timeout");
    EXPECT_EQ(tunnel->disconnects, downBefore + 1);
    ASSERT_EQ(endedSessions().size(), 1u);
    EXPECT_EQ(sessions().get(owner, endedSessions()[0])->transport, "direct");
}

TEST_F(ConnectionFixture, NoSecondTryForStrictDirectOrAFailedHubSession) {
    // Strict direct answered with a hub session: ended on the backend, named in the error.
    sessions().setRoutePolicy({.forcedTransport = "hub"});
    connectTo(QStringLiteral("direct"));
    EXPECT_EQ(state().status, VpnConnectionStatus::disconnected);
    EXPECT_EQ(state().error, QStringLiteral("Direct route unavailable. The server selected hub instead."));
    // The answer is rejected for its transport before the tunnel is touched. The session was
    // already opened on the backend, though, so it still has to be ended.
    EXPECT_TRUE(tunnel->configs.empty());
    EXPECT_EQ(endedSessions().size(), 1u);

    // Auto, but the backend already chose the hub and its handshake fails: no second attempt.
    server.backend().clearRecords();
    tunnel->handshakes = {false};
    connectTo(QStringLiteral("auto"));
    EXPECT_EQ(state().status, VpnConnectionStatus::disconnected);
    EXPECT_EQ(state().error,
              QStringLiteral("The VPN tunnel started, but the remote peer never completed a WireGuard handshake."));
    // A fallback to the hub makes sense just after a direct try. Here the first answer was already
    // a hub session, so a second request would repeat what has just failed.
    EXPECT_EQ(bodiesOf("POST", "/sessions/connect").size(), 1u);

    // Hub only: one attempt, and a direct handshake failure names the direct route.
    server.backend().clearRecords();
    sessions().setRoutePolicy({});
    tunnel->handshakes = {false};
    connectTo(QStringLiteral("direct"));
    EXPECT_EQ(state().error, QStringLiteral("The direct VPN route did not complete a WireGuard handshake. The selected "
                                            "node is reachable enough to start the tunnel, but it is not exchanging traffic."));
    EXPECT_EQ(bodiesOf("POST", "/sessions/connect").size(), 1u);
    EXPECT_EQ(endedSessions().size(), 1u);

    connection().clearError();
    EXPECT_FALSE(state().error);
}

// A failed connect says what failed: both ways when the relay failed too. A cancelled admin
// prompt is not asked again, neither through the relay nor by the reconnects.
TEST_F(ConnectionFixture, AFailedConnectSaysWhatFailedAndACancelledPromptIsNotAskedAgain) {
    tunnel->handshakes = {false};
    // The direct tunnel comes up and fails its handshake, then the hub's tunnel cannot start. Both
    // reasons have to reach the user, so the error joins the direct message with the text of the
    // relay's exception.
    tunnel->connectResults = {true, false};
    auto first = startConnect(QStringLiteral("auto"));
    ASSERT_TRUE(runUntil([&] { return first.done(); }));
    EXPECT_EQ(state().error, QStringLiteral("The direct VPN route did not complete a WireGuard handshake. The selected node is "
                                            "reachable enough to start the tunnel, but it is not exchanging traffic. The relay "
                                            "could not be used either: tunnel could not start"));

    // A dropped session reconnects on its own, until the user cancels the admin prompt.
    server.backend().clearRecords();
    connectTo(QStringLiteral("auto"));
    ASSERT_EQ(state().status, VpnConnectionStatus::connected);
    // More refusals than the one that is expected, so a wrongly repeated prompt would be refused
    // as well and show up as an extra entry in connectTimes, not as a connection.
    tunnel->declineConnects = 5;
    tunnel->status = VpnStatus::disconnected;
    const size_t upsBefore = tunnel->connectTimes.size();
    // Right after the drop the state is already disconnected with an error, the interim one. The
    // wait therefore also asks for one more connect and for a different error, which together mark
    // the refused reconnect.
    ASSERT_TRUE(runUntil([&] { return tunnel->connectTimes.size() == upsBefore + 1 && state().status == VpnConnectionStatus::disconnected &&
                                      state().error && *state().error != dropped; }, 30s));
    EXPECT_EQ(state().error, QStringLiteral("The administrator prompt was cancelled or refused, so nothing was changed."));
    // Lets 120 s pass, well over the 2 + 4 + 8 + 15 = 29 s that all the back-off waits take
    // together, so a reconnect still planned would have run by now.
    runUntil([] { return false; }, 120s, 1s);
    EXPECT_EQ(tunnel->connectTimes.size(), upsBefore + 1) << "no other prompt: not through the relay, not by a reconnect";
    EXPECT_TRUE(connection().desiredConnection()) << "the wanted connection stays for the user's next connect";

    // The user's own connect asks again.
    tunnel->declineConnects = 0;
    connectTo(QStringLiteral("auto"));
    EXPECT_EQ(state().status, VpnConnectionStatus::connected);
}

TEST_F(ConnectionFixture, DisconnectWhileConnectingWinsAndTheAttemptTakesItsTunnelDown) {
    // Holds the tunnel in connecting for long enough that the disconnect falls in the middle of
    // the attempt. With no connect time the attempt could be over before the test sees it.
    tunnel->connectTime = 1500ms;
    auto attempt = startConnect(QStringLiteral("hub"));
    ASSERT_TRUE(runUntil([&] { return tunnel->status == VpnStatus::connecting; }));
    auto off = TaskProbe<void>(connection().disconnect());
    ASSERT_TRUE(runUntil([&] { return attempt.done() && off.done(); }));
    EXPECT_EQ(state().status, VpnConnectionStatus::disconnected);
    // The overtaken attempt must not write its own failure into the state: the user asked for the
    // disconnect, so there is nothing to report.
    EXPECT_FALSE(state().error);
    EXPECT_EQ(tunnel->status, VpnStatus::disconnected) << "the disconnect took the attempt's tunnel down";
    EXPECT_EQ(tunnel->events.back(), "down");
    // Nothing reconnects afterwards.
    ASSERT_FALSE(runUntil([&] { return tunnel->connectTimes.size() > 1; }, 20s));
}

TEST_F(ConnectionFixture, ADropReconnectsAtOnceThenBacksOffAndGivesUpAfterFive) {
    connectTo(QStringLiteral("hub"));
    ASSERT_EQ(state().status, VpnConnectionStatus::connected);
    const std::string firstSession = state().session->sessionId.toStdString();
    // When each attempt starts (connecting) and fails (back to disconnected), in virtual time.
    std::vector<Millis> starts;
    // Kept apart from the starts because a back-off runs from the failure of one attempt to the
    // start of the next. Start to start would include the time the attempt itself took.
    std::vector<Millis> failures;
    VpnConnectionStatus last = state().status;
    // The signal also comes for changes that leave the status alone, so the handler compares with
    // the last status and records transitions. Moving from connected to disconnected is the drop
    // and not a failed attempt, hence the check for connecting.
    QObject::connect(&connection(), &ConnectionNotifier::stateChanged, &connection(), [&] {
        const VpnConnectionStatus now = state().status;
        if (now == VpnConnectionStatus::connecting && last != now) {
            starts.push_back(clock->monotonic());
        } else if (now == VpnConnectionStatus::disconnected && last == VpnConnectionStatus::connecting) {
            failures.push_back(clock->monotonic());
        }
        last = now;
    });

    tunnel->failConnect = true;
    // Cleared before the drop, since a status query from before the connect may have filled it.
    // The next query that finds the tunnel down then sets the time this test measures.
    tunnel->dropSeenAt.reset();
    tunnel->status = VpnStatus::disconnected; // the tunnel drops under the session
    const Millis dropAt = clock->monotonic();
    // Virtual time at about real pace here, so that real I/O cannot stand in for a back-off wait.
    ASSERT_TRUE(runUntil([&] { return !starts.empty(); }, 6s, 1ms));
    ASSERT_TRUE(tunnel->dropSeenAt);
    // One poll of the status comes every 3 s at most, and 50 ms are allowed on top for the clock's
    // steps.
    EXPECT_LE(*tunnel->dropSeenAt - dropAt, 3050ms) << "the next poll sees the drop";
    // "At once" means before the first back-off step could have passed.
    EXPECT_LT(starts[0] - *tunnel->dropSeenAt, 2000ms) << "the poll reconnects at once";
    EXPECT_EQ(sessions().get(owner, firstSession)->status, "ended");

    ASSERT_TRUE(runUntil([&] { return failures.size() == 5; }, 90s)) << starts.size() << " starts, " << failures.size() << " failures, error " << state().error.value_or(QString()).toStdString();
    // Five attempts have four waits between them. Gap 0 runs from the first failure to the second
    // start and must lie in 2000 to 2999 ms; the last wait is 15 s, not a doubled 16.
    const std::vector<Millis> expected{2000ms, 4000ms, 8000ms, 15000ms};
    ASSERT_EQ(starts.size(), 5u);
    for (size_t i = 0; i < expected.size(); ++i) {
        const Millis gap = starts[i + 1] - failures[i];
        EXPECT_GE(gap, expected[i]) << "gap " << i;
        EXPECT_LT(gap, expected[i] + 1000ms) << "gap " << i; // well short of the next step
    }
    EXPECT_EQ(state().error, QStringLiteral("VPN reconnect failed after 5 attempts. Check your network and try again."));
    EXPECT_FALSE(runUntil([&] { return starts.size() > 5; }, 60s));

    // A network change while disconnected starts a fresh series at once. Virtual time at about
    // real pace again: the attempt's requests to the backend take real time.
    tunnel->failConnect = false;
    connection().onConnectivityChanged({QStringLiteral("wifi")});
    ASSERT_TRUE(runUntil([&] { return state().status == VpnConnectionStatus::connected; }, 5s, 1ms));
    // One start more than the five before: the first attempt of the new series succeeded, so the
    // spent limit did not carry over.
    EXPECT_EQ(starts.size(), 6u);
}

TEST_F(ConnectionFixture, TunnelCountersFeedTheSessionTheMonthAndTheSessionTotals) {
    auto usage = registry.read(trafficUsageStoreProvider);
    usage->addTraffic(QStringLiteral("sess_earlier"), {5000, 700}); // earlier this month
    // The first reading is a baseline and not traffic of this session. From {100, 50} to {1100,
    // 250} the session gets 1000 down and 200 up, and the month gets 5000 + 1000 and 700 + 200.
    tunnel->counters = VpnTransferStats{100, 50}; // what the tunnel had before the session
    connectTo(QStringLiteral("hub"));
    ASSERT_EQ(state().status, VpnConnectionStatus::connected);
    const QString sessionId = state().session->sessionId;

    tunnel->counters = VpnTransferStats{1100, 250};
    ASSERT_TRUE(runUntil([&] { return state().sessionDownloadBytes == 1000; }, 4s));
    EXPECT_EQ(state().sessionUploadBytes, 200);
    EXPECT_EQ(state().monthlyDownloadBytes, 6000);
    EXPECT_EQ(state().monthlyUploadBytes, 900);

    // Counters that start over (a new interface) add on top of what the session had.
    tunnel->counters = VpnTransferStats{300, 100};
    // 300 is below the last reading of 1100, so the counter must have restarted and the new value
    // counts in full: 1000 + 300 = 1300 down and 200 + 100 = 300 up. Subtracting would have given
    // a negative amount.
    ASSERT_TRUE(runUntil([&] { return state().sessionDownloadBytes == 1300; }, 4s));
    EXPECT_EQ(state().sessionUploadBytes, 300);
    EXPECT_EQ(state().monthlyDownloadBytes, 6300);
    const auto totals = usage->loadSessionTotals();
    EXPECT_EQ(totals.value(sessionId), (TrafficUsageTotals{1300, 300}));
    EXPECT_EQ(totals.value(QStringLiteral("sess_earlier")), (TrafficUsageTotals{5000, 700}));

    // Unchanged counters write nothing; a new month starts from zero.
    clock->setWallClock(QDateTime(QDate(2026, 2, 1), QTime(0, 30), Qt::LocalTime));
    // Now the reading grows from 300 to 400 with uploads unchanged. The session goes on to 1400
    // while the month, judged by the wall clock, holds just the 100 bytes that came after the
    // change.
    tunnel->counters = VpnTransferStats{400, 100};
    ASSERT_TRUE(runUntil([&] { return state().sessionDownloadBytes == 1400; }, 4s));
    EXPECT_EQ(state().monthlyDownloadBytes, 100);
    EXPECT_EQ(state().monthlyUploadBytes, 0);
}

TEST_F(ConnectionFixture, BillingDecidesConnectsAndEndsARunningSession) {
    sessions().setBilling(owner, Json{{"subscription_active", true}, {"remaining_bytes", 0}});
    connectTo(QStringLiteral("hub"));
    EXPECT_EQ(state().error, QStringLiteral("Your monthly VPN data limit has been reached. Upgrade or wait for the next "
                                            "billing period before connecting."));
    // The limit is checked before a session is asked for, so a refused connect leaves nothing to
    // end on the backend.
    EXPECT_TRUE(bodiesOf("POST", "/sessions/connect").empty());

    sessions().setBilling(owner, Json{{"subscription_active", true}});
    connectTo(QStringLiteral("hub"));
    ASSERT_EQ(state().status, VpnConnectionStatus::connected);
    const std::string sessionId = state().session->sessionId.toStdString();

    // An unreachable billing endpoint leaves the session alone.
    for (int i = 0; i < 3; ++i) {
        // A failed billing check says nothing about the subscription. Were it read as inactive, a
        // short outage of the backend would cut off users who have paid.
        server.backend().scriptNext("/billing", {503, R"({"message":"Maintenance"})"});
    }
    EXPECT_FALSE(runUntil([&] { return state().status != VpnConnectionStatus::connected; }, 70s));
    // Counts from the start of the test, so the checks made by the two connects are included. The
    // rest come from the running session and show that it kept asking despite the errors.
    EXPECT_GE(server.backend().requestCount("/billing"), 4);

    // Billing turns inactive: the session ends within one re-check and is not reconnected.
    sessions().setBilling(owner, Json{{"subscription_active", false}});
    const Millis turned = clock->monotonic();
    ASSERT_TRUE(runUntil([&] { return state().status == VpnConnectionStatus::disconnected; }, 35s));
    EXPECT_LE(clock->monotonic() - turned, 33s);
    EXPECT_EQ(state().error, QStringLiteral("Your subscription is not active. Update billing before connecting to the VPN."));
    EXPECT_EQ(sessions().get(owner, sessionId)->status, "ended");
    // Ending for billing also drops the stored wish. Otherwise the supervision or the next start
    // would try again and be refused each time.
    EXPECT_EQ(await(store.storage->getDesiredVpnConnection()), std::nullopt);
    const size_t attempts = tunnel->connectTimes.size();
    EXPECT_FALSE(runUntil([&] { return tunnel->connectTimes.size() > attempts; }, 30s));
}

TEST_F(ConnectionFixture, TheDesiredConnectionIsRestoredOnlyWhenComplete) {
    const auto restoreWith = [&](Json stored) {
        // The order matters: the wish is stored first, then the notifier is made obsolete, and
        // reading the connection afterwards builds the one that looks at the store. The cleared
        // list then holds nothing from an earlier round.
        await(store.storage->saveDesiredVpnConnection(stored));
        registry.invalidate(vpnServiceProvider); // a fresh notifier reads the stored connection
        tunnel->connectTimes.clear();
        connection();
        // 10 s leave ample room for the 3 s delay before a restore, so a false result means that
        // no restore was planned.
        return runUntil([&] { return !tunnel->connectTimes.empty(); }, 10s);
    };
    Json stored{{"source_device_id", mine.id}, {"target_type", "device"}, {"target_id", target.id}, {"mode", ""},
                {"route_mode", "hub"}};
    EXPECT_FALSE(restoreWith(stored)) << "an empty mode is no desired connection";

    stored["mode"] = "peer";
    stored.erase("route_mode");
    const Millis before = clock->monotonic();
    ASSERT_TRUE(restoreWith(stored));
    EXPECT_GE(tunnel->connectTimes[0] - before, 3000ms) << "restored 3 s after start";
    ASSERT_TRUE(runUntil([&] { return state().status == VpnConnectionStatus::connected; }));
    // Auto is recognised by its first request, which asks for the direct route. A hub default
    // would have sent "hub" here.
    EXPECT_EQ(bodiesOf("POST", "/sessions/connect").back()["route_mode"], "direct") << "route mode defaults to auto";
}

TEST_F(ConnectionFixture, RelayProbesSkipUnusableRelaysAndAFailingListSendsNoReports) {
    QTcpServer open;
    ASSERT_TRUE(open.listen(QHostAddress::LocalHost));
    QTcpServer closing;
    ASSERT_TRUE(closing.listen(QHostAddress::LocalHost));
    // Binding a socket and closing it again yields a local port on which nothing listens, so the
    // probe is refused quickly and doesn't run into a timeout.
    const double closedPort = closing.serverPort();
    closing.close();
    // Two of the four are probed. The third has no address to connect to, and the last has no id
    // under which a result could be reported.
    sessions().setRelays(Json::array({{{"id", "open"}, {"public_ip", "127.0.0.1"}, {"probe_port", double(open.serverPort())}},
                                      {{"id", "closed"}, {"public_ip", "127.0.0.1"}, {"probe_port", closedPort}},
                                      {{"id", "no-address"}, {"probe_port", 22}},
                                      {{"id", ""}, {"public_ip", "127.0.0.1"}}}));
    connectTo(QStringLiteral("hub"));
    auto reports = bodiesOf("POST", "/sessions/connect")[0]["relay_latency_reports"];
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0]["node_id"], "open");
    EXPECT_EQ(reports[0]["reachable"], true);
    // An unreachable relay is still reported, with a fixed latency of 60000 ms, so that it ranks
    // behind any relay that answered. Skipped relays are absent altogether.
    EXPECT_EQ(reports[1], (Json{{"node_id", "closed"}, {"latency_ms", 60000.0}, {"reachable", false}}));
    EXPECT_EQ(bodiesOf("POST", "/nodes/latency-report")[0]["reports"], reports);
    await(connection().disconnect());

    server.backend().clearRecords();
    server.backend().scriptNext("/nodes/relays", {500, R"({"message":"boom"})"});
    connectTo(QStringLiteral("hub"));
    EXPECT_EQ(state().status, VpnConnectionStatus::connected);
    // The key is left out, not sent as an empty list, and the connect goes ahead: relay
    // measurements are a help to the backend and no condition for a session.
    EXPECT_FALSE(bodiesOf("POST", "/sessions/connect")[0].contains("relay_latency_reports"));
    EXPECT_TRUE(bodiesOf("POST", "/nodes/latency-report").empty());
}

// Every attempt ends the backend session it opened: a hub session whose handshake failed, a
// connect cancelled by a disconnect (superseded: the same path as a newer connect), and the
// session a connect replaces while connected. The account never holds a session without a tunnel.
TEST_F(ConnectionFixture, NoBackendSessionIsLeftOpen) {
    // Asks the backend's own store and not the notifier's state, since a forgotten session is
    // exactly one that the app no longer knows about.
    const auto open = [&] {
        std::vector<std::string> ids;
        for (const auto &session : sessions().list(owner)) {
            if (session.status == "active") {
                ids.push_back(session.id);
            }
        }
        return ids;
    };
    tunnel->handshakes = {false};
    connectTo(QStringLiteral("hub"));
    EXPECT_EQ(state().status, VpnConnectionStatus::disconnected);
    EXPECT_TRUE(open().empty()) << "the hub session whose handshake failed";

    tunnel->connectTime = 1500ms;
    auto attempt = startConnect(QStringLiteral("hub"));
    ASSERT_TRUE(runUntil([&] { return tunnel->status == VpnStatus::connecting; }));
    auto off = TaskProbe<void>(connection().disconnect());
    ASSERT_TRUE(runUntil([&] { return attempt.done() && off.done(); }));
    EXPECT_TRUE(open().empty()) << "the attempt a disconnect cancelled";

    // Back to an immediate connect; the 1.5 s were needed to catch the attempt above halfway.
    tunnel->connectTime = 0ms;
    connectTo(QStringLiteral("hub"));
    ASSERT_EQ(state().status, VpnConnectionStatus::connected);
    const std::string first = state().session->sessionId.toStdString();
    // A connect while connected replaces the session without a disconnect in between, so the
    // connect itself has to end the old one.
    connectTo(QStringLiteral("hub"));
    ASSERT_EQ(state().status, VpnConnectionStatus::connected);
    EXPECT_EQ(open(), std::vector<std::string>{state().session->sessionId.toStdString()}) << "only the new session";
    EXPECT_NE(first, state().session->sessionId.toStdString());
    await(connection().disconnect());
    EXPECT_TRUE(open().empty());
}

// A sign-out while the backend is still opening a session: the attempt it supersedes ends that
// session while the credentials still hold, before the sign-out reaches the backend.
TEST_F(ConnectionFixture, ASignOutDuringAConnectEndsTheAttemptsSessionFirst) {
    // The backend takes the request at once but holds back its normal answer. During that time a
    // session is being opened whose id the app does not have yet, so it cannot end it until the
    // answer arrives.
    server.backend().scriptNext("/sessions/connect", devbackend::Answer{.delay = 400ms, .passThrough = true});
    auto attempt = startConnect(QStringLiteral("hub"));
    ASSERT_TRUE(runUntil([&] { return bodiesOf("POST", "/sessions/connect").size() == 1; }, 60s, 1ms));
    auto out = TaskProbe<void>(auth().logout());
    // Virtual time moves at about the pace of the held answer, well inside the wait's limit.
    ASSERT_TRUE(runUntil([&] { return out.done() && attempt.done(); }, 60s, 1ms));
    // The sign-out must wait for the overtaken attempt to finish cleaning up. After it the tokens
    // no longer hold, and the request that ends the session would be turned away.
    EXPECT_EQ(connection().attemptsRunning(), 0);
    ASSERT_EQ(endedSessions().size(), 1U);
    const auto &requests = server.backend().requests();
    // Gives the index of the first matching request in order of arrival, so two of them can be
    // compared to tell which reached the backend first.
    const auto position = [&](const std::function<bool(const devbackend::RecordedRequest &)> &match) {
        return std::find_if(requests.begin(), requests.end(), match) - requests.begin();
    };
    EXPECT_LT(position([](const auto &r) { return r.path.starts_with("/sessions/sess_"); }),
              position([](const auto &r) { return r.path == "/auth/logout"; }));
    for (const auto &session : sessions().list(owner)) {
        EXPECT_NE(session.status, "active") << session.id;
    }
}

// A reconnect that reaches "connected" and then fails its node sync counts as an attempt like
// any other: five, then the app gives up instead of retrying every second forever.
TEST_F(ConnectionFixture, ReconnectsThatFailAfterConnectingStillCountTowardTheLimit) {
    // Shared with the storage's callback, so the test can flip it later, after the first connect
    // has gone through with readable settings.
    auto broken = std::make_shared<bool>(false);
    auto prefs = store.prefs;
    auto flaky = std::make_shared<SecureStorage>(store.secrets, [broken, prefs]() -> std::shared_ptr<KeyValueStore> {
        if (*broken) {
            throw std::runtime_error("the settings file cannot be read");
        }
        return prefs;
    });
    // Just the node runtime controller gets the failing storage. The rest of the app keeps the
    // normal one, so reconnects get as far as connected and then fail in the node sync.
    registry.overrideWith(exitNodeRuntimeControllerProvider, [this, flaky](state::Ref &ref) {
        return std::make_shared<ExitNodeRuntimeController>(ref.watch(apiClientProvider), flaky,
                                                           std::static_pointer_cast<ExitNodeRuntimeService>(runtime),
                                                           ref.read(clockProvider));
    });
    connectTo(QStringLiteral("hub"));
    ASSERT_EQ(state().status, VpnConnectionStatus::connected);

    *broken = true;
    tunnel->status = VpnStatus::disconnected; // the tunnel drops; every reconnect then fails its node sync
    // Taken after the drop but before the event loop runs again, so no reconnect can have started
    // and the difference below counts the reconnects alone.
    const size_t before = bodiesOf("POST", "/sessions/connect").size();
    ASSERT_TRUE(runUntil([&] { return state().error == QStringLiteral("VPN reconnect failed after 5 attempts. Check "
                                                                      "your network and try again."); },
                         120s))
        << bodiesOf("POST", "/sessions/connect").size() - before << " attempts";
    // If reaching connected reset the count of attempts, each round would look like the first and
    // the limit would not be reached.
    EXPECT_EQ(bodiesOf("POST", "/sessions/connect").size() - before, 5u);
    EXPECT_FALSE(runUntil([&] { return bodiesOf("POST", "/sessions/connect").size() - before > 5; }, 60s));
    for (const auto &session : sessions().list(owner)) {
        EXPECT_NE(session.status, "active") << "each failed attempt ended its session";
    }
}

// A disconnect (and a connect right after it) at every step of an attempt: the superseded
// attempt never touches the tunnel again and ends every session it opened; only the current
// attempt's tunnel is up afterwards.
TEST_F(ConnectionFixture, ASupersededAttemptNeverTouchesTheTunnelAndEndsItsSessions) {
    // One point at which to interrupt an attempt: arrange sets up the delay or failure that holds
    // it there, and reached tells when it has arrived.
    struct Step {
        const char *name;
        QString route;
        std::function<void()> arrange;
        std::function<bool()> reached;
    };
    size_t connectsBefore = 0;
    // Request records are not cleared between rounds, so each round counts from its own starting
    // value. The capture is by reference and picks up the value set at the top of each round.
    const auto sessionRequests = [&] { return bodiesOf("POST", "/sessions/connect").size() - connectsBefore; };
    // The next session answer is held for a while: a slow backend.
    const auto slowSession = [&] {
        server.backend().scriptNext("/sessions/connect", devbackend::Answer{.delay = 400ms, .passThrough = true});
    };
    const std::vector<Step> steps{
        {"the backend opens the session", QStringLiteral("hub"), slowSession,
         [&] { return sessionRequests() == 1; }},
        {"the helper brings the tunnel up", QStringLiteral("hub"), [&] { tunnel->connectTime = 2s; },
         [&] { return tunnel->status == VpnStatus::connecting; }},
        {"the handshake is awaited", QStringLiteral("hub"), [&] { tunnel->handshakeTime = 5s; },
         [&] { return tunnel->waitingForHandshake; }},
        {"the hub fallback opens its session", QStringLiteral("auto"),
         [&] {
             tunnel->handshakes = {false};
             // Scripted answers are used in order. This one lets the direct request through
             // without delay so that the held answer meets the second request, the one for the
             // hub.
             server.backend().scriptNext("/sessions/connect", devbackend::Answer{.passThrough = true});
             server.backend().scriptNext("/sessions/connect", devbackend::Answer{.delay = 400ms, .passThrough = true});
         },
         [&] { return sessionRequests() == 2; }},
    };
    for (const bool reconnect : {false, true}) {
        for (const Step &step : steps) {
            SCOPED_TRACE(std::string(step.name) + (reconnect ? ", then a new connect" : ""));
            connectsBefore = bodiesOf("POST", "/sessions/connect").size();
            tunnel->events.clear();
            // A fresh start for each of the eight rounds, since a delay or a queued failure left
            // over would stop the next attempt at the wrong step. It has to come before arrange(),
            // which sets the values for this round.
            tunnel->connectTime = 0ms;
            tunnel->handshakeTime = 0ms;
            tunnel->handshakes.clear();
            step.arrange();
            auto attempt = startConnect(step.route);
            ASSERT_TRUE(runUntil(step.reached, 60s, 10ms));
            auto off = TaskProbe<void>(connection().disconnect());
            // Marks how far the log had got once disconnect() returned to the caller. Events from
            // here on belong to what came after, so the old attempt's own "up" is not counted with
            // the new one's.
            const size_t downAt = tunnel->events.size();
            std::optional<TaskProbe<void>> again;
            if (reconnect) {
                ASSERT_TRUE(runUntil([&] { return off.done(); }));
                // The new attempt should run through without a stop. The old one has already begun
                // its wait with the earlier values and may still be in it, which is the overlap
                // under test.
                tunnel->connectTime = 0ms;
                tunnel->handshakeTime = 0ms;
                tunnel->handshakes.clear();
                again.emplace(startConnect(QStringLiteral("hub")));
            }
            ASSERT_TRUE(runUntil([&] { return attempt.done() && off.done() && (!again || again->done()); }));
            // Another 20 s for stragglers: the longest delay in use is the 5 s handshake, so an
            // old attempt that still meant to act would have done so by now.
            runUntil([] { return false; }, 20s, 500ms); // nothing of the old attempt comes later

            std::vector<std::string> active;
            for (const auto &session : sessions().list(owner)) {
                if (session.status == "active") {
                    active.push_back(session.id);
                }
            }
            const std::vector<std::string> after(tunnel->events.begin() + std::min(downAt, tunnel->events.size()),
                                                 tunnel->events.end());
            if (!reconnect) {
                EXPECT_EQ(state().status, VpnConnectionStatus::disconnected);
                EXPECT_EQ(tunnel->status, VpnStatus::disconnected);
                EXPECT_TRUE(active.empty());
                ASSERT_FALSE(tunnel->events.empty());
                EXPECT_EQ(tunnel->events.back(), "down") << "no tunnel step after the disconnect's";
            } else {
                ASSERT_EQ(state().status, VpnConnectionStatus::connected);
                EXPECT_EQ(tunnel->status, VpnStatus::connected);
                // Exactly one active session, and it is the one in the state. A second entry would
                // be the old attempt's, left open on the backend.
                EXPECT_EQ(active, std::vector<std::string>{state().session->sessionId.toStdString()});
                EXPECT_EQ(std::count(after.begin(), after.end(), "up"), 1) << "only the new attempt brought it up";
                EXPECT_EQ(tunnel->events.back(), "up");
                // The next round expects to start from disconnected, so the connection of this one
                // is closed here.
                await(connection().disconnect());
            }
        }
    }
}

// A teardown that failed (a dismissed admin prompt) is never reported as a clean disconnect.
TEST_F(ConnectionFixture, AFailedTeardownIsShownAndTheSessionStillEnds) {
    connectTo(QStringLiteral("hub"));
    ASSERT_EQ(state().status, VpnConnectionStatus::connected);
    const std::string sessionId = state().session->sessionId.toStdString();
    tunnel->failDisconnect = true;
    await(connection().disconnect());
    // The status still goes to disconnected although the tunnel stays up, so the doubt has to be
    // carried by the error, which quotes the exception's text in brackets.
    EXPECT_EQ(state().status, VpnConnectionStatus::disconnected);
    EXPECT_EQ(state().error, QStringLiteral("The VPN tunnel could not be taken down (Request dismissed). It may still be up "
                                            "until Tarnvale takes it down at its next start."));
    // Ending the backend session must not depend on the takedown, or a dismissed prompt would
    // leave a session open on the account.
    EXPECT_EQ(sessions().get(owner, sessionId)->status, "ended");
}
