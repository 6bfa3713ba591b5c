// The headless node end to end, as root in a throw-away network: the real `tarnvale-node`
// signs in, registers, and its `run` loop drives the real helper (wg-quick on wireguard-go,
// nft, sysctl) as the dev backend approves and un-approves it.
#include "node/node_process.h"
#include "support/node_sandbox.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>

using namespace tarnvale;
using tarnvale::testing::BackendFixture;
using tarnvale::testing::NodeProgram;
using tarnvale::testing::NodeRun;
using tarnvale::testing::shell;

namespace {

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Waits for the other process to get there (its own loop runs every 3 seconds).
bool eventually(const std::function<bool()> &done) {
    // Thirty seconds leaves room for about ten turns of the other process's loop, so one slow or
    // failed turn does not fail the test.
    QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired()) {
        if (done()) {
            return true;
        }
        // The test body blocks the thread, so Qt events queued in this process are handled here,
        // between two tries.
        QCoreApplication::processEvents();
        QThread::msleep(50);
    }
    // One last try after the deadline counts a condition that came true during the final sleep.
    return done();
}

// Signs the real node in to a fresh account and registers it; the device's id.
std::string signedInNode(BackendFixture &server, const std::string &owner, const NodeProgram &node, const QString &passwordFile) {
    NodeRun r = node.run({QStringLiteral("login"), QStringLiteral("--email"), QStringLiteral("node@tarnvale.test"),
                          QStringLiteral("--password-file"), passwordFile});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    r = node.run({QStringLiteral("register"), QStringLiteral("--name"), QStringLiteral("Sandbox Node")});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    // The id is looked up by the name given to `register` above. Without a match the result is
    // empty, which the callers assert against before they use it.
    for (const auto &device : server.backend().devices().list(owner)) {
        if (device.deviceName == "Sandbox Node") {
            return device.id;
        }
    }
    return {};
}

QString passwordFile(const QTemporaryDir &dir) {
    // The local QFile closes, and so flushes, when the function returns. The node can read the
    // whole password as soon as the caller has the path.
    QFile password(dir.filePath(QStringLiteral("password")));
    password.open(QIODevice::WriteOnly);
    // The accounts are seeded with the same words but without the newline, so sign-in also shows
    // that the line ending is not taken as part of the password.
    password.write("garage door opener\n");
    return password.fileName();
}

} // namespace

TEST(NodeKernel, RunServesWhileApprovedAndLeavesNothingAfterSigterm) {
    if (const std::string why = tarnvale::testing::nodeSandboxUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    BackendFixture server;
    const std::string owner = server.seedAccount("node@tarnvale.test", "garage door opener", "Node Owner").id;
    server.backend().devices().seedDemo(owner);
    QTemporaryDir dir;
    NodeProgram node(server, dir.filePath(QStringLiteral("state")));
    const std::string id = signedInNode(server, owner, node, passwordFile(dir));
    ASSERT_FALSE(id.empty());
    NodeRun r;
    // Kept with its trailing newline, because the later checks compare the whole output. They
    // expect this earlier value back, whether it was 0 or 1.
    const std::string forwardingBefore = shell("sysctl -n net.ipv4.ip_forward");

    // Declared after the backend and the directory, so it is destroyed first. If an assertion
    // returns early, QProcess kills the node while both still exist.
    QProcess run;
    run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    run.start(QStringLiteral(TARNVALE_NODE_PATH), node.arguments({QStringLiteral("run")}));
    ASSERT_TRUE(run.waitForStarted());
    // Not approved: it beats, and nothing comes up.
    ASSERT_TRUE(eventually([&] { return server.backend().devices().get(owner, id)->lastSeen.has_value(); }));
    EXPECT_EQ(shell("wg show interfaces"), "");

    const auto approved = *server.backend().devices().makeDemoNode(owner, id, "10.9.0.1:51820");
    // The command fails until the interface exists, which is normal while polling, so its error
    // text is dropped. The emptiness check must come first because `back()` needs at least one
    // peer.
    const auto peersUp = [&] {
        const std::string peers = shell("wg show TarnvaleNode peers 2>/dev/null");
        return !approved.nodePeers.empty() && contains(peers, approved.nodePeers.back().publicKey) &&
               contains(peers, *approved.relayPublicKey);
    };
    ASSERT_TRUE(eventually(peersUp)) << shell("wg show all");
    // The table gets a wait of its own, since seeing the peers does not prove that the NAT rules
    // are in place.
    ASSERT_TRUE(eventually([] { return contains(shell("nft list tables"), "tarnvale_exit_nat"); }));
    // Read once without polling, so this relies on forwarding being on by the time the NAT table
    // is listed.
    EXPECT_EQ(shell("sysctl -n net.ipv4.ip_forward"), "1\n");

    // What status reports is what the kernel shows.
    r = node.run({QStringLiteral("status"), QStringLiteral("--json")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QJsonObject status = QJsonDocument::fromJson(r.out.toUtf8()).object();
    EXPECT_TRUE(status[QStringLiteral("device")][QStringLiteral("node_approved")].toBool()) << r.out.toStdString();
    EXPECT_TRUE(status[QStringLiteral("node")][QStringLiteral("up")].toBool()) << r.out.toStdString();
    const QJsonArray peers = status[QStringLiteral("node")][QStringLiteral("peers")].toArray();
    const std::string kernelPeers = shell("wg show TarnvaleNode peers");
    // `wg` prints one key per line, so the newlines count the peers: "a\nb\nc\n" gives 3.
    EXPECT_EQ(static_cast<size_t>(peers.size()), static_cast<size_t>(std::count(kernelPeers.begin(), kernelPeers.end(), '\n')))
        << r.out.toStdString();
    // With the counts equal, finding each reported key in the kernel's list means that both name
    // the same peers, provided status repeats none.
    for (const auto &peer : peers) {
        EXPECT_TRUE(contains(kernelPeers, peer.toObject()[QStringLiteral("public_key")].toString().toStdString()));
    }
    EXPECT_TRUE(status[QStringLiteral("exit")][QStringLiteral("enabled")].toBool()) << r.out.toStdString();
    EXPECT_TRUE(status[QStringLiteral("exit")][QStringLiteral("nat_configured")].toBool()) << r.out.toStdString();
    // `toArray()` turns a missing value into an empty array, so the emptiness check below would
    // pass without the field. This line rules that out.
    EXPECT_TRUE(status[QStringLiteral("exit")][QStringLiteral("warnings")].isArray()) << r.out.toStdString();
    EXPECT_TRUE(status[QStringLiteral("exit")][QStringLiteral("warnings")].toArray().isEmpty()) << "a healthy exit";

    // Un-approved: everything goes; approved again: it comes back.
    server.backend().devices().update(owner, id, [](devbackend::DeviceRecord &record) { record.isNodeApproved = false; });
    // Both lists must be empty in the same try, so a half-finished teardown keeps the wait going.
    EXPECT_TRUE(eventually([] { return shell("wg show interfaces").empty() && shell("nft list tables").empty(); }))
        << shell("wg show interfaces") << shell("nft list tables");
    EXPECT_EQ(shell("sysctl -n net.ipv4.ip_forward"), forwardingBefore);
    server.backend().devices().update(owner, id, [](devbackend::DeviceRecord &record) { record.isNodeApproved = true; });
    // The lambda still compares with the record copied at the first approval, so the same peer and
    // relay keys must come back.
    ASSERT_TRUE(eventually(peersUp));

    // SIGTERM: the node goes down and the program ends cleanly.
    ::kill(static_cast<pid_t>(run.processId()), SIGTERM);
    // Once the process has ended, its teardown is over, so the checks below read the kernel once
    // instead of polling.
    ASSERT_TRUE(run.waitForFinished(30000));
    // An exit code means something only after a normal exit. Had SIGTERM simply killed the
    // process, this would be a crash exit.
    EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(run.exitCode(), 0);
    EXPECT_EQ(shell("wg show interfaces"), "");
    EXPECT_EQ(shell("ip link show dev TarnvaleNode 2>/dev/null"), "");
    EXPECT_EQ(shell("nft list tables"), "");
    EXPECT_EQ(shell("sysctl -n net.ipv4.ip_forward"), forwardingBefore);
}

// A target set from another device's app: the node keeps a session to it through the real
// tunnel, and a SIGTERM ends it.
TEST(NodeKernel, AutoConnectReachesTheTargetThroughTheRealTunnel) {
    if (const std::string why = tarnvale::testing::nodeSandboxUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    BackendFixture server;
    const std::string owner = server.seedAccount("node@tarnvale.test", "garage door opener", "Node Owner").id;
    QTemporaryDir dir;
    NodeProgram node(server, dir.filePath(QStringLiteral("state")));
    const std::string id = signedInNode(server, owner, node, passwordFile(dir));
    ASSERT_FALSE(id.empty());

    // The target: a WireGuard peer in a namespace of its own, known to the backend by its key
    // and address, that lets this node's key in.
    const std::string targetKey = shell("wg genkey");
    devbackend::DeviceRecord target;
    target.ownerId = owner;
    target.deviceName = "Home PC";
    target.platform = "linux";
    target.publicKey = shell("printf %s '" + targetKey.substr(0, targetKey.size() - 1) + "' | wg pubkey");
    target.publicKey.pop_back();
    target.publicIpv4 = "192.168.71.2";
    // The stored record replaces the local one, because the mesh address and id used below are
    // read from what `add` returns.
    target = server.backend().devices().add(target);
    const std::string nodeAddress = server.backend().devices().get(owner, id)->meshAddress;
    const std::string nodeKey = server.backend().devices().get(owner, id)->publicKey;
    const std::string targetAddress = target.meshAddress.substr(0, target.meshAddress.find('/'));
    // A veth pair joins this namespace to the target's, and wg-quick names the interface `wgpeer`
    // after the file. The `&&` chain stops at the first failing step. The [Peer] section has no
    // endpoint, so the target learns where the node is from the node's own packets and cannot open
    // the session itself.
    shell("ip netns add peer && ip link add c1 type veth peer name p1 netns peer && ip addr add 192.168.71.1/24 dev c1 && "
          "ip link set c1 up && ip -n peer link set lo up && ip -n peer addr add 192.168.71.2/24 dev p1 && "
          "ip -n peer link set p1 up && mkdir -p /run/peer && umask 077 && printf '[Interface]\\nPrivateKey = " +
          targetKey.substr(0, targetKey.size() - 1) + "\\nAddress = " + target.meshAddress +
          "\\nListenPort = 51820\\n\\n[Peer]\\nPublicKey = " + nodeKey + "\\nAllowedIPs = " + nodeAddress +
          "\\n' > /run/peer/wgpeer.conf && ip netns exec peer wg-quick up /run/peer/wgpeer.conf >/dev/null 2>&1");
    // Set before `run` starts, so the target is already in the device's record when the loop first
    // looks.
    server.backend().devices().update(owner, id, [&](devbackend::DeviceRecord &record) { record.autoConnectTargetId = target.id; });

    QProcess run;
    run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    run.start(QStringLiteral(TARNVALE_NODE_PATH), node.arguments({QStringLiteral("run")}));
    ASSERT_TRUE(run.waitForStarted());
    // Each try sends one ping and waits up to a second for the reply. The address belongs to
    // `wgpeer` inside the other namespace, so a reply shows traffic passing both ways.
    EXPECT_TRUE(eventually([&] { return std::system(("ping -n -q -c 1 -W 1 " + targetAddress + " >/dev/null 2>&1").c_str()) == 0; }))
        << shell("wg show all");
    // Each line is a key, a tab and the time of the last handshake, with 0 for none. A line ending
    // in "\t0\n" would mean the peer never completed one.
    EXPECT_EQ(shell("ip netns exec peer wg show wgpeer latest-handshakes").find("\t0\n"), std::string::npos);

    // The target restarts (its interface and session keys gone, then back): the session
    // carries traffic again without anyone acting.
    shell("ip netns exec peer wg-quick down /run/peer/wgpeer.conf >/dev/null 2>&1 && "
          "ip netns exec peer wg-quick up /run/peer/wgpeer.conf >/dev/null 2>&1");
    // The restarted target again knows no endpoint, so a reply needs a new handshake begun from
    // the node's side.
    EXPECT_TRUE(eventually([&] { return std::system(("ping -n -q -c 1 -W 1 " + targetAddress + " >/dev/null 2>&1").c_str()) == 0; }))
        << shell("wg show all");

    ::kill(static_cast<pid_t>(run.processId()), SIGTERM);
    ASSERT_TRUE(run.waitForFinished(30000));
    EXPECT_EQ(run.exitCode(), 0);
    EXPECT_EQ(shell("ip link show dev TarnvaleClient 2>/dev/null"), "") << "the tunnel went with the node";
    bool anyActive = false;
    // The check looks at each session's status, not at an empty list, so ended sessions may remain
    // on record.
    for (const auto &session : server.backend().sessions().list(owner)) {
        anyActive = anyActive || session.status == "active";
    }
    EXPECT_FALSE(anyActive) << "the session was ended";
    // Joined with `;` so that each step runs even if the one before failed. Deleting the namespace
    // can take the veth pair with it, hence the silenced error on the last step.
    shell("ip netns exec peer wg-quick down /run/peer/wgpeer.conf >/dev/null 2>&1; ip netns del peer; ip link del c1 2>/dev/null");
}
