// End to end as root in a throw-away network: the connection logic and the real Linux tunnel,
// fed by the dev backend, run the real helper; the node is a wg-quick peer (on wireguard-go) in
// a namespace of its own.
#include "app/tarnvale_app.h"
#include "features/vpn/providers/connection_notifier.h"
#include "support/node_sandbox.h"
#include "support/real_tunnel.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

using namespace tarnvale;
using namespace std::chrono_literals;
using tarnvale::testing::await;
using tarnvale::testing::AuthScope;
using tarnvale::testing::DevCertificates;
using tarnvale::testing::shell;
using tarnvale::testing::TaskProbe;

namespace {

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

std::string addressOnly(const std::string &cidr) { return cidr.substr(0, cidr.find('/')); }

struct TunnelKernel : ::testing::Test, AuthScope {
    QTemporaryDir data;
    devbackend::DeviceRecord mine;
    devbackend::DeviceRecord node;
    std::string nodeKey;

    void SetUp() override {
        if (const std::string why = tarnvale::testing::nodeSandboxUnavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        // Handshake times come from the kernel: the virtual wall clock starts at the real time.
        clock->setWallClock(QDateTime::currentDateTimeUtc());
        shell("ip netns add node && ip link add c0 type veth peer name n0 netns node && "
              "ip addr add 192.168.70.1/24 dev c0 && ip link set c0 up && ip -n node link set lo up && "
              "ip -n node addr add 192.168.70.2/24 dev n0 && ip -n node link set n0 up");
        signIn();
        const std::string owner = ownerId();
        nodeKey = trimmed(shell("wg genkey"));
        devbackend::DeviceRecord record;
        record.ownerId = owner;
        record.platform = "linux";
        record.deviceName = "Lab Node";
        record.publicKey = trimmed(shell("echo " + nodeKey + " | wg pubkey"));
        record.publicIpv4 = "192.168.70.2";
        node = server.backend().devices().add(record);
        mine = tarnvale::testing::registerThisMachine(*this);

        shell("mkdir -p /run/node && umask 077 && printf '[Interface]\\nPrivateKey = " + nodeKey + "\\nAddress = " +
              node.meshAddress + "\\nListenPort = 51820\\n\\n[Peer]\\nPublicKey = " + mine.publicKey +
              "\\nAllowedIPs = " + mine.meshAddress + "\\n' > /run/node/wgnode.conf && "
              "ip netns exec node wg-quick up /run/node/wgnode.conf 2>&1");

        tarnvale::testing::useRealTunnel(*this, QStringLiteral(TARNVALE_HELPER_DIR), data.path());
    }

    ConnectionNotifier &connection() { return *registry.read(connectionProvider); }
    const VpnConnectionState &state() { return connection().state(); }

    // Real programs run while virtual time moves on at about their pace, `pace` per 10 ms.
    bool runUntil(const std::function<bool()> &condition, Millis virtualLimit, Millis pace = 10ms) {
        return tarnvale::testing::runAlongside(*clock, condition, virtualLimit, pace, 60s);
    }
    // Connects to the node as the user would; true once the attempt has ended connected.
    bool connectIn(const char *mode) {
        auto attempt = TaskProbe<void>(connection().connect(QString::fromLatin1(mode), QStringLiteral("direct"),
                                                            QString::fromStdString(mine.id), QString::fromStdString(node.id),
                                                            QStringLiteral("device")));
        return runUntil([&] { return attempt.done(); }, 60s) && state().status == VpnConnectionStatus::connected;
    }
    bool ping(const char *count) {
        return shell(std::string("ping -n -q -c ") + count + " -i 0.2 -W 2 " + addressOnly(node.meshAddress) +
                     " >/dev/null 2>&1 && echo ok") == "ok\n";
    }
};

} // namespace

TEST_F(TunnelKernel, ConnectCarriesTrafficCountsItNoticesADeadPeerAndDisconnectLeavesNothing) {
    ASSERT_TRUE(connectIn("peer")) << state().error.value_or(QString()).toStdString();
    EXPECT_EQ(state().session->activeTransport, QStringLiteral("direct"));
    EXPECT_NE(shell("wg show TarnvaleClient latest-handshakes"), "") << "a real handshake";

    // Traffic passes, and its bytes reach the session and the month.
    const qint64 monthBefore = state().monthlyDownloadBytes;
    EXPECT_TRUE(ping("5"));
    ASSERT_TRUE(runUntil([&] { return state().sessionDownloadBytes > 0; }, 10s));
    EXPECT_GT(state().sessionUploadBytes, 0);
    EXPECT_GT(state().monthlyDownloadBytes, monthBefore);

    // The node goes away while the user sends: once nothing came back and no handshake can have
    // happened for 180 s, the poll calls it a drop. The reconnect starts at once and clears the
    // message, so the test looks at every state shown.
    QStringList errorsShown;
    QObject::connect(&connection(), &ConnectionNotifier::stateChanged, &connection(), [&] {
        if (state().error) {
            errorsShown << *state().error;
        }
    });
    shell("ip netns exec node wg-quick down /run/node/wgnode.conf 2>&1");
    const Millis downAt = clock->monotonic();
    EXPECT_FALSE(ping("2"));
    ASSERT_TRUE(runUntil([&] { return errorsShown.contains(QStringLiteral("VPN tunnel dropped. Reconnecting…")); }, 300s, 1s))
        << errorsShown.join(u'|').toStdString();
    EXPECT_GE(clock->monotonic() - downAt, 60s) << "not before the handshake age ran out";

    // Disconnect wins over the reconnect that is under way: it never brings the tunnel back, and
    // every session the backend handed out has ended.
    auto off = TaskProbe<void>(connection().disconnect());
    ASSERT_TRUE(runUntil([&] { return off.done() && state().status == VpnConnectionStatus::disconnected; }, 60s));
    runUntil([] { return false; }, 40s, 1s);
    EXPECT_EQ(state().status, VpnConnectionStatus::disconnected);
    EXPECT_EQ(shell("ip -o link show dev TarnvaleClient 2>/dev/null"), "");
    EXPECT_EQ(shell("ls /run/tarnvale-client 2>/dev/null"), "");
    EXPECT_FALSE(QFileInfo::exists(data.path() + QStringLiteral("/tarnvale/TarnvaleClient.conf"))) << "the private key is gone";
    for (const auto &session : server.backend().sessions().list(ownerId())) {
        EXPECT_NE(session.status, "active") << session.id;
    }
}

// The client's line has IPv6 and a default IPv6 route: in exit mode IPv6 goes into the tunnel
// (where this exit drops it) instead of leaving by the line; the disconnect gives the line back.
TEST_F(TunnelKernel, ExitModeLeavesNoIpv6ByTheLocalLine) {
    shell("ip addr add fd70::1/64 dev c0 nodad && ip -n node addr add fd70::2/64 dev n0 nodad && "
          "ip -6 route add default via fd70::2 dev c0");
    const auto routeOf = [](const char *to) { return shell(std::string("ip -o route get ") + to + " 2>&1"); };
    ASSERT_NE(routeOf("2001:db8::1").find("dev c0"), std::string::npos) << routeOf("2001:db8::1");

    ASSERT_TRUE(connectIn("exit")) << state().error.value_or(QString()).toStdString();
    EXPECT_NE(routeOf("2001:db8::1").find("dev TarnvaleClient"), std::string::npos) << routeOf("2001:db8::1");
    EXPECT_NE(routeOf("198.51.100.1").find("dev TarnvaleClient"), std::string::npos) << routeOf("198.51.100.1");
    // The tunnel's own packets (its mark) still leave by the line.
    EXPECT_NE(routeOf("192.168.70.2 mark 0x7476").find("dev c0"), std::string::npos) << routeOf("192.168.70.2 mark 0x7476");

    auto off = TaskProbe<void>(connection().disconnect());
    ASSERT_TRUE(runUntil([&] { return off.done(); }, 60s));
    EXPECT_NE(routeOf("2001:db8::1").find("dev c0"), std::string::npos) << routeOf("2001:db8::1");
    EXPECT_EQ(shell("ip -o link show dev TarnvaleClient 2>/dev/null"), "");
}

namespace {

// The backend out on "the internet": in a namespace of its own behind this machine's default
// route, as a real backend is, so that a full tunnel takes the way to it (a backend on an
// address of this machine, or of a link of its own, would be reached beside the tunnel).
struct RemoteBackendNetwork {
    std::string unavailable = tarnvale::testing::nodeSandboxUnavailable();
    int home = -1; // this thread's own network namespace

    RemoteBackendNetwork() {
        if (!unavailable.empty()) {
            return;
        }
        shell("ip netns add api && ip link add a0 type veth peer name a1 netns api && ip addr add 10.66.0.1/24 dev a0 && "
              "ip link set a0 up && ip -n api link set lo up && ip -n api addr add 10.66.0.2/24 dev a1 && "
              "ip -n api link set a1 up && ip -n api addr add " +
              std::string(DevCertificates::demoNetworkAddress) +
              "/32 dev lo && ip -n api route add default via 10.66.0.1 && "
              "ip route add default via 10.66.0.2 dev a0 metric 10");
        home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int api = ::open("/run/netns/api", O_RDONLY | O_CLOEXEC);
        if (home < 0 || api < 0 || ::setns(api, CLONE_NEWNET) != 0) {
            unavailable = "cannot enter the backend's namespace";
        }
        if (api >= 0) {
            ::close(api);
        }
    }
    ~RemoteBackendNetwork() {
        if (home >= 0) {
            ::close(home);
        }
        if (unavailable.empty()) {
            shell("ip link del TarnvaleClient 2>/dev/null; ip route del default via 10.66.0.2 dev a0; ip netns del api");
        }
    }
};

// Back in this machine's namespace once the backend listens in its own.
struct BackHome {
    explicit BackHome(const RemoteBackendNetwork &network) {
        if (network.home >= 0) {
            ::setns(network.home, CLONE_NEWNET);
        }
    }
};

struct LeftOverTunnel : ::testing::Test, RemoteBackendNetwork, AuthScope, BackHome {
    QTemporaryDir data;

    LeftOverTunnel() : AuthScope(std::make_shared<InMemorySecretStore>(), DevCertificates::demoNetworkAddress),
          BackHome(static_cast<const RemoteBackendNetwork &>(*this)) {}

    void SetUp() override {
        if (!unavailable.empty()) {
            GTEST_SKIP() << unavailable;
        }
        tarnvale::testing::useRealTunnel(*this, QStringLiteral(TARNVALE_HELPER_DIR), data.path());
    }
};

} // namespace

// After a crash or a kill in exit mode the full tunnel stays, its node gone: everything, the
// sign-in first, would go into it. The app takes it down as it starts, before the sign-in check,
// so a sign-in with no session goes through.
TEST_F(LeftOverTunnel, AppStartedWithALeftOverExitTunnelAndNoSessionCanSignIn) {
    const std::string config = data.path().toStdString() + "/tarnvale/TarnvaleClient.conf";
    shell("mkdir -p " + data.path().toStdString() + "/tarnvale && umask 077 && printf '[Interface]\\nPrivateKey = '$(wg genkey)'" +
          "\\nAddress = 100.64.0.9/32\\n\\n[Peer]\\nPublicKey = '$(wg genkey | wg pubkey)'\\nEndpoint = 10.66.0.2:51820\\n"
          "AllowedIPs = 0.0.0.0/0\\n' > " + config);
    const std::string up = shell(std::string(TARNVALE_HELPER_DIR) + "/tarnvale_linux_helper client-up --config " + config +
                                 " --vpn-if TarnvaleClient 2>&1 && echo up");
    ASSERT_NE(up.find("\nup\n"), std::string::npos) << up;
    const std::string backend = DevCertificates::demoNetworkAddress;
    ASSERT_NE(shell("ip -o route get " + backend), "") << "no route to the backend";
    ASSERT_NE(shell("ip -o route get " + backend).find("dev TarnvaleClient"), std::string::npos)
        << "the left-over tunnel takes the way to the backend: " << shell("ip -o route get " + backend);
    ASSERT_FALSE(await(store.storage->getAccessToken()).has_value()) << "no session";

    TarnvaleApp app(registry);
    app.onFirstFrame();
    const auto tunnelGone = [] { return shell("ip -o link show dev TarnvaleClient 2>/dev/null").empty(); };
    tarnvale::testing::runAlongside(*clock, tunnelGone, 30s, 10ms, 30s);

    auto signIn = TaskProbe<void>(auth().login(email, password));
    EXPECT_TRUE(tarnvale::testing::runAlongside(*clock, [&] { return signIn.done(); }, 60s, 10ms, 30s));
    EXPECT_TRUE(auth().isAuthenticated()) << "signed in";
    EXPECT_TRUE(tunnelGone());
    EXPECT_EQ(shell("ls -A /run/tarnvale-client 2>/dev/null"), "");
}
