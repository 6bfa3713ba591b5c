// End to end as root in a throw-away network: the real controller and Linux service, fed by the
// dev backend, run the real helper (wg-quick on wireguard-go, nft, ip, sysctl).
#include "features/devices/providers/exit_node_runtime_controller.h"
#include "features/devices/services/address_detection.h"
#include "features/devices/services/linux_exit_node_runtime_service.h"
#include "support/auth_scope.h"
#include "support/node_sandbox.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tarnvale;
using tarnvale::testing::await;
using tarnvale::testing::AuthScope;
using tarnvale::testing::shell;

namespace {

// The real process runner, keeping a note of every helper command it starts.
struct NotingRunner : ProgramRunner {
    ProcessProgramRunner real;
    QStringList helperCommands;

    // Notes the word that follows the helper's path, wherever that path stands: the helper may be
    // the program itself or an argument of a launcher, as in "pkexec .../tarnvale_linux_helper
    // sync-node". Other programs pass through without a note.
    QCoro::Task<ProgramOutcome> run(QString program, QStringList arguments) override {
        const QStringList all = QStringList{program} + arguments;
        for (qsizetype i = 0; i < all.size(); ++i) {
            if (all[i].endsWith(QStringLiteral("/tarnvale_linux_helper")) && i + 1 < all.size()) {
                helperCommands << all[i + 1];
            }
        }
        co_return co_await real.run(program, arguments);
    }
};

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

} // namespace

TEST(NodeRuntimeKernel, TheBackendsConfigDrivesTheRealNodeAndExitService) {
    // Without the sandbox the test is skipped, not failed, and it must stop here: the commands
    // further down change network interfaces, nft tables and sysctl values.
    if (const std::string why = tarnvale::testing::nodeSandboxUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    AuthScope scope;
    scope.signIn();
    auto &backend = scope.server.backend();
    const std::string owner =
        backend.accounts().checkPassword(AuthScope::email.toStdString(), AuthScope::password.toStdString())->id;
    backend.devices().seedDemo(owner);
    devbackend::DeviceRecord record;
    record.ownerId = owner;
    record.deviceName = "Sandbox Node";
    record.platform = "linux";
    record.publicKey = await(scope.store.storage->getOrCreateLocalDeviceIdentity()).publicKey.toStdString();
    const std::string id = backend.devices().add(record).id;
    // Turns the plain record into an approved node with a relay and peers; the result is
    // dereferenced, so the device must have been added first.
    const auto node = *backend.devices().makeDemoNode(owner, id, "10.9.0.1:51820");
    await(scope.store.storage->saveLocalDevice(QString::fromStdString(id), QString::fromStdString(record.publicKey)));

    QTemporaryDir data;
    auto runner = std::make_shared<NotingRunner>();
    auto service = std::make_shared<LinuxExitNodeRuntimeService>(LinuxExitNodeRuntimeService::Options{
        runner, QStringLiteral(TARNVALE_HELPER_DIR), data.path(), [] { return detectPhysicalIP(); }});
    // The override goes in before the controller is read, so that the controller is built on this
    // service.
    scope.registry.overrideValue(exitNodeRuntimeServiceProvider, std::static_pointer_cast<ExitNodeRuntimeService>(service));
    auto controller = scope.registry.read(exitNodeRuntimeControllerProvider);

    for (int i = 0; i < 10; ++i) {
        // Each sync is awaited before the next starts, so these are ten separate passes and not
        // requests folded into one.
        await(controller->syncLocalNode());
    }
    EXPECT_EQ(runner->helperCommands, (QStringList{QStringLiteral("sync-node"), QStringLiteral("enable-exit-node")}))
        << "ten unchanged syncs bring the node up once";

    // The node interface carries the relay and both peers, on the configured address and port.
    const std::string peers = shell("wg show TarnvaleNode peers");
    EXPECT_TRUE(contains(peers, *node.relayPublicKey)) << peers;
    for (const auto &peer : node.nodePeers) {
        EXPECT_TRUE(contains(peers, peer.publicKey)) << peers;
    }
    EXPECT_EQ(shell("wg show TarnvaleNode listen-port"), "51820\n");
    // The configured address has a prefix length; the part before the slash is what is searched
    // for.
    EXPECT_TRUE(contains(shell("ip -o addr show dev TarnvaleNode"), node.meshAddress.substr(0, node.meshAddress.find('/'))));
    EXPECT_EQ(shell("wg show TarnvaleNode private-key"),
              await(scope.store.storage->getOrCreateLocalDeviceIdentity()).privateKey.toStdString() + "\n");

    // The exit peer turned NAT and forwarding on for its address, out through the uplink.
    const std::string exitAddress = node.nodePeers[1].allowedIps[0];
    const std::string nat = shell("nft list table ip tarnvale_exit_nat");
    EXPECT_TRUE(contains(nat, "oifname \"wan0\"") && contains(nat, "masquerade")) << nat;
    // nft prints a single-host range without its /32, so the address is compared without the
    // prefix.
    EXPECT_TRUE(contains(nat, exitAddress.substr(0, exitAddress.find('/')))) << nat;
    EXPECT_EQ(shell("sysctl -n net.ipv4.ip_forward"), "1\n");

    // The device loses its approval: everything goes.
    backend.devices().update(owner, id, [](devbackend::DeviceRecord &r) { r.isNodeApproved = false; });
    await(controller->syncLocalNode());
    // Skips the two commands of the bring-up. The exit service goes off before the interface it
    // uses is taken down.
    EXPECT_EQ(runner->helperCommands.mid(2), (QStringList{QStringLiteral("disable-exit-node"), QStringLiteral("teardown-node")}));
    EXPECT_EQ(shell("wg show interfaces"), "");
    EXPECT_EQ(shell("ip link show dev TarnvaleNode 2>/dev/null"), "");
    // The node's table must be the only one in the sandbox's network for this to come out empty,
    // just as forwarding must have been off at the start for the 0 below.
    EXPECT_EQ(shell("nft list tables"), "");
    EXPECT_EQ(shell("sysctl -n net.ipv4.ip_forward"), "0\n");
}
