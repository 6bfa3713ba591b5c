// Bridge and auto-connect records, the bodies each operation sends (against the dev backend's
// records), one bridge request at a time, and the device page's rules as tables.
#include "features/devices/providers/bridge_provider.h"
#include "features/devices/screens/device_detail_view_model.h"
#include "features/devices/screens/headless_nodes_view_model.h"
#include "support/auth_scope.h"

#include <gtest/gtest.h>

namespace tarnvale {
namespace {

using testing::await;
using testing::spinUntil;

// Checks how bridge and auto-connect records are read, worded and written back. The first two
// tests only pass JSON or plain values to static functions. The other two use a signed-in fixture
// with two linux nodes and one relay, send requests through the notifiers, and compare the
// notifier's state, the last body the server received and the stored record. Steps inside a flow
// test build on each other, because a body carries over what earlier steps set, so they can't be
// reordered. A scripted answer has to be queued before the call it is meant for.
json::Json parse(const char *text) { return json::Json::parse(text); }

TEST(BridgeRecords, ReadingAndTexts) {
    const struct {
        const char *body;
        BridgeConnectionType type;
        bool enabled;
    } cases[] = {
        {R"({"bridge_enabled":true,"connection_type":"direct_ipv6"})", BridgeConnectionType::directIpv6, true},
        {R"({"bridge_enabled":null,"connection_type":"direct_ipv4"})", BridgeConnectionType::directIpv4, false},
        {R"({"connection_type":"carrier_pigeon"})", BridgeConnectionType::hub, false},
        {R"({})", BridgeConnectionType::hub, false},
    };
    // A null or absent bridge_enabled reads as off. A connection type that is absent or not
    // recognised, such as carrier_pigeon, falls back to hub instead of failing the whole record.
    for (const auto &c : cases) {
        const BridgeState state = BridgeState::fromJson(parse(c.body));
        EXPECT_EQ(state.connectionType, c.type) << c.body;
        EXPECT_EQ(state.enabled, c.enabled) << c.body;
        EXPECT_FALSE(state.loading);
    }
    // Reading is strict here: a pair holding nothing but device_id throws, so no half-filled
    // partner reaches the page.
    EXPECT_THROW(BridgeState::fromJson(parse(R"({"pair":{"device_id":"d"}})")), json::FormatError);

    // One state is changed step by step to show which field wins in the status line: loading comes
    // before error, error before the pair, and the pair before the plain active or off text.
    BridgeState s = BridgeState::fromJson(parse(R"({"bridge_enabled":true})"));
    EXPECT_EQ(BridgeRowViewModel::statusLineOf(s), QStringLiteral("Bridge active — no pair set"));
    s.pair = BridgePairTarget{QStringLiteral("d2"), QStringLiteral("Garage Pi"), QStringLiteral("linux"), true, {}, {}};
    EXPECT_EQ(BridgeRowViewModel::statusLineOf(s), QStringLiteral("Paired → Garage Pi"));
    EXPECT_EQ(BridgeRowViewModel::connectionTextOf(s), QStringLiteral("Via Hub (auto)"));
    // A relay id changes only the word in brackets: null means the hub is picked automatically.
    s.relayHubId = QStringLiteral("relay-1");
    EXPECT_EQ(BridgeRowViewModel::connectionTextOf(s), QStringLiteral("Via Hub (selected)"));
    // relayHubId is still set at this point, so the direct type has to win over it in the text.
    s.connectionType = BridgeConnectionType::directIpv4;
    EXPECT_EQ(BridgeRowViewModel::connectionTextOf(s), QStringLiteral("Direct IPv4"));
    s.error = QStringLiteral("ApiException(500): down");
    EXPECT_EQ(BridgeRowViewModel::statusLineOf(s), QStringLiteral("ApiException(500): down"));
    // The error from the step before is still there, which is what proves that loading outranks
    // it.
    s.loading = true;
    EXPECT_EQ(BridgeRowViewModel::statusLineOf(s), QStringLiteral("loading…"));
    s = BridgeState::fromJson(parse("{}"));
    EXPECT_EQ(BridgeRowViewModel::statusLineOf(s), QStringLiteral("Bridge off"));
}

TEST(DeviceDetailRules, SwitchesTilesAndTexts) {
    const struct {
        const char *platform;
        // This rule is case-sensitive: linux and windows show the switch, Linux and Windows don't.
        // The folder rule below accepts both spellings.
        bool localExit;
        bool hostsFolders; // when it is this machine
        bool proxy;        // when it is this machine and local settings are loaded
    } platforms[] = {
        {"linux", true, true, false},   {"Linux", false, true, false},  {"windows", true, true, true},
        {"Windows", false, true, false}, {"macos", false, true, false}, {"android", false, false, false},
        {"ios", false, false, false},
    };
    for (const auto &p : platforms) {
        const QString platform = QString::fromLatin1(p.platform);
        EXPECT_EQ(DeviceDetailViewModel::showsLocalExitSwitch(platform), p.localExit) << p.platform;
        EXPECT_EQ(DeviceDetailViewModel::hostsFolders(true, platform), p.hostsFolders) << p.platform;
        EXPECT_FALSE(DeviceDetailViewModel::hostsFolders(false, platform)) << p.platform;
        EXPECT_EQ(DeviceDetailViewModel::showsProxyTunnelSwitch(true, platform, true), p.proxy) << p.platform;
        // The proxy switch needs all three conditions at once: this machine, the exact platform
        // name windows, and loaded local settings. Dropping either flag hides it on every platform
        // in the table.
        EXPECT_FALSE(DeviceDetailViewModel::showsProxyTunnelSwitch(true, platform, false)) << p.platform;
        EXPECT_FALSE(DeviceDetailViewModel::showsProxyTunnelSwitch(false, platform, true)) << p.platform;
    }

    // Durations are cut down to whole minutes, so 3725 s is 1 h, 2 min and a dropped 5 s. Hours
    // don't roll over into days: 90000 s stays 25h.
    const std::pair<qint64, const char *> durations[] = {{0, "<1m"}, {59, "<1m"}, {60, "1m"}, {3599, "59m"},
                                                         {3600, "1h 0m"}, {3725, "1h 2m"}, {90000, "25h 0m"}};
    for (const auto &[seconds, text] : durations) {
        EXPECT_EQ(DeviceDetailViewModel::durationText(seconds), QString::fromUtf8(text)) << seconds;
    }
    // Units step by 1024, with one decimal below ten and none from ten up: 1536 / 1024 gives 1.5
    // KB, 10240 / 1024 gives 10 KB. Negative counts read as zero, and TB is the last unit, so 5000
    // TB isn't converted further.
    const std::pair<qint64, const char *> sizes[] = {
        {-5, "0 B"}, {0, "0 B"}, {1, "1 B"}, {1023, "1023 B"}, {1536, "1.5 KB"}, {10240, "10 KB"},
        {5'347'737, "5.1 MB"}, {48'234'496, "46 MB"}, {3LL << 40, "3.0 TB"}, {5000LL << 40, "5000 TB"}};
    for (const auto &[bytes, text] : sizes) {
        EXPECT_EQ(DeviceDetailViewModel::byteText(bytes), QString::fromUtf8(text)) << bytes;
    }

    DeviceActiveConnection c;
    c.userEmail = QStringLiteral("maya@tarnvale.test");
    c.sourceDeviceName = QStringLiteral("Pixel 8");
    c.mode = QStringLiteral("exit");
    c.activeTransport = QStringLiteral("direct");
    c.durationSeconds = 59;
    // With no bytes counted, the activity text leaves out the size part altogether instead of
    // showing 0 B. The mode is put in upper case for the route.
    const QVariantMap quiet = DeviceDetailViewModel::connectionTile(c);
    EXPECT_EQ(quiet.value(QStringLiteral("title")), QStringLiteral("maya@tarnvale.test")) << "no display name: the email";
    EXPECT_EQ(quiet.value(QStringLiteral("route")), QStringLiteral("Pixel 8 - EXIT via direct"));
    EXPECT_EQ(quiet.value(QStringLiteral("activity")), QStringLiteral("<1m active"));
    c.userDisplayName = QStringLiteral("Maya");
    c.durationSeconds = 3725;
    c.totalBytes = 1536;
    // The same record with a name, 3725 s and 1536 bytes: the display name now replaces the email,
    // and the size follows the duration.
    const QVariantMap busy = DeviceDetailViewModel::connectionTile(c);
    EXPECT_EQ(busy.value(QStringLiteral("title")), QStringLiteral("Maya"));
    EXPECT_EQ(busy.value(QStringLiteral("activity")), QStringLiteral("1h 2m active - 1.5 KB"));
}

// Gives each flow test its own signed-in account with a node and a possible partner. Both ids are
// the ones the backend assigned when the records were added.
struct BridgeFlow : ::testing::Test {
    void SetUp() override {
        scope.signIn();
        const auto add = [&](const char *name, const char *ipv4) {
            devbackend::DeviceRecord record;
            record.ownerId = scope.ownerId();
            record.deviceName = name;
            record.platform = "linux";
            record.publicKey = devbackend::DeviceStore::randomPublicKey();
            // A null pointer can't be turned into a string, so a device without an address skips
            // the assignment.
            if (ipv4) {
                record.publicIpv4 = ipv4;
            }
            return QString::fromStdString(backend().devices().add(record).id);
        };
        node = add("Home Server", nullptr);
        partner = add("Garage Pi", "203.0.113.40");
        // relay-1 is the one hub the backend knows in these tests. That is why relay-9 is refused
        // further down.
        backend().sessions().setRelays(nlohmann::ordered_json::array(
            {{{"id", "relay-1"}, {"name", "Frankfurt"}, {"region", "eu-central"}, {"public_ip", "192.0.2.7"}}}));
    }
    devbackend::DevBackend &backend() { return scope.server.backend(); }
    // The id has to belong to a device of the signed-in owner. The result is a copy, so call this
    // again after each write to see the new values.
    devbackend::DeviceRecord record(const QString &id) { return *backend().devices().get(scope.ownerId(), id.toStdString()); }
    std::string bridgePath() const { return "/devices/" + node.toStdString() + "/bridge"; }
    testing::AuthScope scope;
    QString node;
    QString partner;
};

TEST_F(BridgeFlow, EachOperationSendsItsBodyAndTheBackendKeepsIt) {
    auto subscription = scope.registry.listen(bridgeProvider(node), [] {});
    BridgeNotifier &bridge = *scope.registry.read(bridgeProvider(node));
    // The first load has to be over before the steps start, so that the first body is built from a
    // known state: hub, no partner, no relay.
    ASSERT_TRUE(spinUntil([&] { return !bridge.state().loading; }));
    const std::string p = partner.toStdString();
    // Bodies are compared as text, so the order of keys counts as well as the values:
    // setRelayHub(nullopt) puts relay_hub_id before connection_type, disconnect puts it after.
    // pair_id is left out while no partner was ever set, but sent as null to clear one.
    const struct {
        const char *what;
        // Holds a callable, not a task: a QCoro task starts running when its coroutine is called,
        // so a table of tasks would start all the writes together.
        std::function<QCoro::Task<>()> run;
        std::string body;
    } steps[] = {
        {"on, nothing set", [&] { return bridge.setEnabled(true); }, R"({"enabled":true,"connection_type":"hub","relay_hub_id":null})"},
        {"a partner", [&] { return bridge.setPair(partner); },
         R"({"enabled":true,"pair_id":")" + p + R"(","connection_type":"hub","relay_hub_id":null})"},
        {"a hub", [&] { return bridge.setRelayHub(QStringLiteral("relay-1")); },
         R"({"enabled":true,"pair_id":")" + p + R"(","relay_hub_id":"relay-1","connection_type":"hub"})"},
        {"direct IPv4: no hub key", [&] { return bridge.setConnectionType(BridgeConnectionType::directIpv4); },
         R"({"enabled":true,"pair_id":")" + p + R"(","connection_type":"direct_ipv4"})"},
        {"back to the hub: the one chosen before", [&] { return bridge.setConnectionType(BridgeConnectionType::hub); },
         R"({"enabled":true,"pair_id":")" + p + R"(","relay_hub_id":"relay-1","connection_type":"hub"})"},
        {"the default hub", [&] { return bridge.setRelayHub(std::nullopt); },
         R"({"enabled":true,"pair_id":")" + p + R"(","relay_hub_id":null,"connection_type":"hub"})"},
        {"off", [&] { return bridge.disconnect(); },
         R"({"enabled":false,"pair_id":")" + p + R"(","connection_type":"hub","relay_hub_id":null})"},
        {"partner cleared", [&] { return bridge.clearPair(); }, R"({"enabled":false,"pair_id":null,"connection_type":"hub","relay_hub_id":null})"},
    };
    for (const auto &step : steps) {
        await(step.run());
        EXPECT_EQ(scope.server.lastBody(bridgePath()), step.body) << step.what;
        EXPECT_FALSE(bridge.state().loading) << step.what;
        EXPECT_EQ(bridge.state().error, std::nullopt) << step.what;
    }
    const devbackend::DeviceRecord kept = record(node);
    EXPECT_FALSE(kept.bridgeEnabled);
    EXPECT_EQ(kept.bridgePairId, std::nullopt);
    EXPECT_EQ(kept.bridgeRelayHubId, std::nullopt);

    // A write while one runs sends nothing.
    await(bridge.setPair(partner));
    // The 400 ms delay holds the first write open while the next two are tried.
    backend().scriptNext(bridgePath(), {200, "", {}, std::chrono::milliseconds(400)});
    // Counts PUTs alone, so a read of the same path wouldn't change the number.
    const auto putsBefore = [&] {
        const auto all = backend().requests();
        return std::count_if(all.begin(), all.end(), [&](const auto &r) { return r.method == "PUT" && r.path == bridgePath(); });
    };
    const auto before = putsBefore();
    // The call runs up to its first suspension before it returns, so loading and the new value can
    // be checked without awaiting it.
    QCoro::Task<> slow = bridge.setEnabled(true);
    EXPECT_TRUE(bridge.state().loading);
    EXPECT_TRUE(bridge.state().enabled) << "the switch shows the new value at once";
    // Both calls come back without a request, and neither is kept for later: the count after the
    // slow write has grown by one.
    await(bridge.setEnabled(false));
    await(bridge.setConnectionType(BridgeConnectionType::directIpv4));
    await(std::move(slow));
    EXPECT_EQ(putsBefore(), before + 1);

    // The scripted empty answer is unreadable: the values from before, with the error.
    EXPECT_FALSE(bridge.state().loading);
    EXPECT_FALSE(bridge.state().enabled) << "a failed switch-on stays off";
    // The partner set before the failed write is still there, so a failure doesn't wipe the rest
    // of the state.
    ASSERT_TRUE(bridge.state().pair);
    EXPECT_TRUE(bridge.state().error.has_value());
    backend().scriptNext(bridgePath(), {500, R"({"message":"Bridge controller offline"})"});
    await(bridge.setEnabled(true));
    EXPECT_FALSE(bridge.state().enabled);
    EXPECT_EQ(bridge.state().error, QStringLiteral("ApiException(500): Bridge controller offline"));
    // The script covered a single request, so this one gets the backend's own answer.
    await(bridge.setEnabled(true));
    EXPECT_TRUE(bridge.state().enabled);
    EXPECT_EQ(bridge.state().error, std::nullopt) << "the next answer clears it";

    // Refused by the backend: pairing with itself, an unknown hub.
    await(bridge.setPair(node));
    EXPECT_TRUE(bridge.state().error.has_value());
    // The stored partner is still the one from before, so the refused write changed nothing in the
    // record.
    EXPECT_EQ(record(node).bridgePairId, std::optional(partner.toStdString()));
    await(bridge.setRelayHub(QStringLiteral("relay-9")));
    EXPECT_EQ(bridge.state().error, QStringLiteral("ApiException(400): Unknown relay hub."));
}

TEST_F(BridgeFlow, AutoConnectTargetsAndFlip) {
    // The row and the notifier read below work on the same provider entry, so a write made through
    // one is seen in the other.
    PairingRowViewModel row(scope.registry);
    row.setDeviceId(node);
    ASSERT_TRUE(spinUntil([&] { return !row.loading(); }));
    EXPECT_FALSE(row.hasTarget());
    AutoConnectNotifier &mine = *scope.registry.read(autoConnectProvider(node));
    await(mine.setTarget(partner));
    EXPECT_EQ(scope.server.lastBody("/devices/" + node.toStdString() + "/auto-connect"),
              R"({"target_id":")" + partner.toStdString() + R"("})");
    EXPECT_EQ(row.targetName(), QStringLiteral("Garage Pi"));

    // flip: the node forgets its target, the target dials into the node.
    await(row.flipTarget());
    EXPECT_FALSE(row.hasTarget());
    // Both records are checked in the store, because the row shows only the node's own side.
    EXPECT_EQ(record(node).autoConnectTargetId, std::nullopt);
    EXPECT_EQ(record(partner).autoConnectTargetId, std::optional(node.toStdString()));

    backend().scriptNext("/devices/" + node.toStdString() + "/auto-connect", {404, R"({"message":"Device not found."})"});
    await(mine.setTarget(partner));
    EXPECT_FALSE(row.hasTarget()) << "the target shown stays the one from before";
    EXPECT_EQ(row.error(), QStringLiteral("ApiException(404): Device not found."));
    // There is no target to remove by now, yet the request is still sent with an explicit null,
    // and its success clears the error.
    await(mine.clear());
    EXPECT_EQ(scope.server.lastBody("/devices/" + node.toStdString() + "/auto-connect"), R"({"target_id":null})");
    EXPECT_EQ(row.error(), QString());

    // Unlike the empty body in the bridge test, this is valid JSON, so a missing target_id counts
    // as no target and not as a failure.
    backend().scriptNext("/devices/" + node.toStdString() + "/auto-connect", {200, "{}"});
    await(mine.fetch());
    EXPECT_FALSE(row.hasTarget()) << "an answer without a target gives none";
}

} // namespace
} // namespace tarnvale
