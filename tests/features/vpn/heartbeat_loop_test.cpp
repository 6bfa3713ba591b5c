// The signed-in loop: heartbeat and node-runtime sync every 3 s on the clock, once more on each
// return to the foreground, stopped (with the node runtime) by any other auth state.
#include "features/vpn/providers/heartbeat_loop.h"
#include "features/devices/providers/exit_node_runtime_controller.h"
#include "features/vpn/providers/connection_notifier.h"
#include "services/vpn/vpn_service_provider.h"
#include "support/auth_scope.h"
#include "support/counting_node_runtime.h"
#include "support/counting_secret_store.h"

#include <gtest/gtest.h>

using namespace tarnvale;
using namespace std::chrono_literals;
using tarnvale::testing::await;
using tarnvale::testing::AuthScope;

namespace {


// A tunnel whose connect never finishes, to hold the connection in "connecting".
struct StuckTunnel : VpnPlatformService {
    QCoro::Task<> initialize() override { co_return; }
    QCoro::Task<bool> requestPermissionsIfNeeded() override { co_return true; }
    QCoro::Task<> applyConfig(json::OrderedJson) override { co_return; }
    QCoro::Task<> connect() override {
        SharedResult<void> never;
        co_await never;
    }
    QCoro::Task<bool> waitForHandshake(std::chrono::milliseconds) override { co_return true; }
    QCoro::Task<VpnStatus> getStatus() override { co_return VpnStatus::connecting; }
    QCoro::Task<std::optional<VpnTransferStats>> getTransferStats() override { co_return std::nullopt; }
    QCoro::Task<> disconnect() override { co_return; }
};

struct LoopFixture : ::testing::Test, AuthScope {
    std::shared_ptr<tarnvale::testing::CountingNodeRuntime> runtime = std::make_shared<tarnvale::testing::CountingNodeRuntime>();
    std::string deviceId;
    std::string targetId;

    explicit LoopFixture(std::shared_ptr<PlatformSecretStore> secrets = std::make_shared<InMemorySecretStore>())
        : AuthScope(std::move(secrets)) {
        registry.overrideValue(exitNodeRuntimeServiceProvider, std::static_pointer_cast<ExitNodeRuntimeService>(runtime));
        registry.overrideValue(vpnServiceProvider, std::static_pointer_cast<VpnPlatformService>(std::make_shared<StuckTunnel>()));
        signIn();
        const std::string owner = server.backend().accounts().checkPassword(email.toStdString(), password.toStdString())->id;
        devbackend::DeviceRecord record;
        record.ownerId = owner;
        record.deviceName = "This Laptop";
        record.platform = "linux";
        record.publicKey = await(store.storage->getOrCreateLocalDeviceIdentity()).publicKey.toStdString();
        deviceId = server.backend().devices().add(record).id;
        record.deviceName = "Home Server";
        record.publicKey = devbackend::DeviceStore::randomPublicKey();
        targetId = server.backend().devices().add(record).id;
        await(store.storage->saveLocalDevice(QString::fromStdString(deviceId), QString::fromStdString(record.publicKey)));
        await(auth().logout());
    }
    int heartbeats() { return server.backend().requestCount("/devices/" + deviceId + "/heartbeat"); }
    // This device is no node, so each node-runtime pass (and each stop) stops the runtime.
    int nodePasses() { return runtime->stops; }
    void settle() { tarnvale::testing::spin(150); }
    // Real HTTP answers land when they land: wait for the count (a later extra one still fails
    // the next check).
    bool eventually(const std::function<bool()> &condition) { return tarnvale::testing::spinUntil(condition); }
    void tick() {
        clock->advance(HeartbeatLoop::period);
        settle();
    }
};

// The app's own secret store over a platform store that counts what reaches it.
struct KeyStoreLoopFixture : LoopFixture {
    KeyStoreLoopFixture() : KeyStoreLoopFixture(std::make_shared<tarnvale::testing::CountingSecretStore>()) {}
    explicit KeyStoreLoopFixture(std::shared_ptr<tarnvale::testing::CountingSecretStore> platform)
        : LoopFixture(appSecretStore(platform)), keyStore(std::move(platform)) {}
    std::shared_ptr<tarnvale::testing::CountingSecretStore> keyStore;
};

} // namespace

TEST_F(KeyStoreLoopFixture, SignedInTicksLeaveTheStoresAlone) {
    // Every tick needs the access token for its requests and this machine's key pair (on the
    // desktop each read is a D-Bus round trip to the keyring), and stores this machine's device
    // again (unchanged).
    HeartbeatLoop loop(registry);
    signIn();
    settle();
    ASSERT_TRUE(eventually([&] { return heartbeats() == 1; }));
    tarnvale::testing::RewriteWatch prefsFile(store.prefs->path());
    ASSERT_TRUE(prefsFile.valid());
    const int readsBefore = keyStore->reads;
    const int writesBefore = keyStore->writes;
    for (int i = 2; i <= 4; ++i) {
        tick();
        ASSERT_TRUE(eventually([&] { return heartbeats() == i && nodePasses() >= i + 1; }));
    }
    EXPECT_EQ(keyStore->reads, readsBefore);
    EXPECT_EQ(keyStore->writes, writesBefore);
    EXPECT_FALSE(prefsFile.rewritten()) << "the key/value file was written";
}

TEST_F(LoopFixture, RunsOnlyWhileSignedInAndNeverTwice) {
    HeartbeatLoop loop(registry);
    loop.didChangeAppLifecycleState(Qt::ApplicationActive);
    settle();
    EXPECT_TRUE(eventually([&] { return heartbeats() == 0; })) << "signed out: the foreground sends nothing";
    EXPECT_TRUE(eventually([&] { return nodePasses() == 0; }));

    signIn(); // loading (stops the runtime), then authenticated (starts the loop)
    settle();
    EXPECT_TRUE(loop.running());
    EXPECT_TRUE(eventually([&] { return heartbeats() == 1; })) << "one heartbeat at once";
    EXPECT_TRUE(eventually([&] { return nodePasses() == 2; }));
    tick();
    EXPECT_TRUE(eventually([&] { return heartbeats() == 2; }));
    EXPECT_TRUE(eventually([&] { return nodePasses() == 3; }));

    // Another authenticated state (a second sign-in) never makes a second timer.
    signIn();
    settle();
    const int before = heartbeats();
    tick();
    EXPECT_TRUE(eventually([&] { return heartbeats() == before + 1; }));

    // Back in the foreground: once more, at once.
    loop.didChangeAppLifecycleState(Qt::ApplicationInactive);
    loop.didChangeAppLifecycleState(Qt::ApplicationActive);
    settle();
    EXPECT_TRUE(eventually([&] { return heartbeats() == before + 2; }));

    // A failed session check (authenticated → loading → error) stops the loop and the runtime.
    const int stopsBefore = runtime->stops;
    server.backend().scriptNext("/me", {503, R"({"message":"Maintenance"})"});
    await(auth().checkAuth());
    settle();
    EXPECT_FALSE(loop.running());
    EXPECT_TRUE(eventually([&] { return runtime->stops == stopsBefore + 2; })) << "loading and error each stop the node runtime";
    const int stopped = heartbeats();
    tick();
    tick();
    EXPECT_TRUE(eventually([&] { return heartbeats() == stopped; }));
}

TEST_F(LoopFixture, WhileConnectingTheTickSendsTheHeartbeatButNoNodeSync) {
    HeartbeatLoop loop(registry);
    signIn();
    settle();
    ConnectionNotifier &connection = *registry.read(connectionProvider);
    tarnvale::testing::TaskProbe<void> connecting(connection.connect(
        QStringLiteral("peer"), QStringLiteral("hub"), QString::fromStdString(deviceId), QString::fromStdString(targetId),
        QStringLiteral("device")));
    ASSERT_TRUE(tarnvale::testing::spinUntil([&] { return connection.state().status == VpnConnectionStatus::connecting; }));
    settle();
    const int passes = nodePasses();
    const int beats = heartbeats();
    tick();
    tick();
    loop.didChangeAppLifecycleState(Qt::ApplicationActive);
    settle();
    EXPECT_EQ(heartbeats(), beats + 3);
    EXPECT_EQ(nodePasses(), passes);
}

// A serving node hears of a session towards it through its open session-config request and
// runs its pass then, without waiting for the next tick.
TEST_F(LoopFixture, AServingNodeRunsItsPassWhenASessionTowardsItStarts) {
    server.backend().devices().makeDemoNode(ownerId(), deviceId);
    HeartbeatLoop loop(registry);
    signIn();
    ASSERT_TRUE(eventually([&] { return runtime->syncs == 1; }));
    const std::string configPath = "/devices/" + deviceId + "/sessions/config";
    ASSERT_TRUE(eventually([&] { return server.backend().requestCount(configPath) == 2; })) << "the pass, then the watch";
    // A device the demo node's own peers do not already name.
    devbackend::DeviceRecord phone;
    phone.ownerId = ownerId();
    phone.deviceName = "Phone";
    phone.platform = "android";
    phone.publicKey = devbackend::DeviceStore::randomPublicKey();
    phone = server.backend().devices().add(phone);
    devbackend::SessionEntry entry;
    entry.ownerId = ownerId();
    entry.sourceDeviceId = phone.id;
    entry.targetType = "device";
    entry.targetId = deviceId;
    entry.mode = "peer";
    entry.transport = "direct";
    server.backend().sessions().add(entry);
    EXPECT_TRUE(eventually([&] { return runtime->syncs == 2; }));
    EXPECT_EQ(heartbeats(), 1) << "no tick ran";
}
