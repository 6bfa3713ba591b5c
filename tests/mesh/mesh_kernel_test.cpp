// The mesh end to end, as root in a throw-away network (the demo's own, scripts/demo-network,
// inside the test sandbox): the dev backend, the real headless node approved as exit node in a
// namespace of its own, and the app's connection logic with the real Linux tunnel in this one.
// Nothing but the dev backend knows keys or addresses: every peer comes from a session it
// handed out.
#include "features/devices/providers/devices_notifier.h"
#include "features/vpn/providers/connection_notifier.h"
#include "features/vpn/screens/home_texts.h"
#include "node/node_process.h"
#include "support/node_sandbox.h"
#include "support/real_tunnel.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <set>

using namespace tarnvale;
using namespace std::chrono_literals;
using tarnvale::testing::AuthScope;
using tarnvale::testing::DevCertificates;
using tarnvale::testing::NodeProgram;
using tarnvale::testing::NodeRun;
using tarnvale::testing::shell;
using tarnvale::testing::TaskProbe;

namespace {

const std::string demoNetwork = TARNVALE_SOURCE_DIR "/scripts/demo-network";
const char *const nodeUnit = TARNVALE_SOURCE_DIR "/linux/systemd/tarnvale-node.service.in";
const char *const unitRestrictions = TARNVALE_SOURCE_DIR "/tests/support/unit-restrictions";
const char *const nodeAddress = "10.77.0.2";   // the node as this machine and the backend see it
const char *const secondNodeAddress = "10.77.0.4";
const char *const internetUrl = "http://198.51.100.1/"; // the address echo, only behind an exit

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }
std::string addressOnly(const std::string &cidr) { return cidr.substr(0, cidr.find('/')); }

bool pings(const std::string &address, const std::string &prefix = {}) {
    return shell(prefix + "ping -n -q -c 3 -i 0.2 -W 2 " + address + " >/dev/null 2>&1 && echo ok") == "ok\n";
}

// Routes and rules of a namespace ("" for this one), to compare before and after; link-local
// addresses come and go with the kernel's own timing.
std::string routing(const std::string &ns) {
    const std::string ip = ns.empty() ? "ip" : "ip -n " + ns;
    return shell("{ " + ip + " -4 route show table all; " + ip + " -6 route show table all; " + ip + " -4 rule; " + ip +
                 " -6 rule; } | grep -v 'fe80::'");
}

// The demo network, up before the backend binds to this machine's address on it, with the
// address echo serving in its internet.
struct DemoNetworkScope {
    std::string unavailable = tarnvale::testing::nodeSandboxUnavailable();
    QProcess echo;

    DemoNetworkScope() {
        if (!unavailable.empty()) {
            return;
        }
        if (const std::string out = shell(demoNetwork + " up 2>&1 && echo up"); out != "up\n") {
            unavailable = "the demo network did not come up: " + out;
            return;
        }
        echo.start(QString::fromStdString(demoNetwork),
                   {QStringLiteral("internet"), QStringLiteral(TARNVALE_ADDRESS_ECHO_PATH), QStringLiteral("198.51.100.1"),
                    QStringLiteral("80")});
        if (!echo.waitForReadyRead(10000)) {
            unavailable = "the address echo did not start";
        }
    }
    ~DemoNetworkScope() {
        if (echo.state() != QProcess::NotRunning) {
            echo.terminate();
            echo.waitForFinished(10000);
        }
        if (tarnvale::testing::nodeSandboxUnavailable().empty()) {
            shell(demoNetwork + " down");
        }
    }
};

// One real `tarnvale-node run` in a namespace of the demo network.
struct RunningNode {
    RunningNode(NodeProgram program, std::string place) : program(std::move(program)), place(std::move(place)) {}

    NodeProgram program;
    std::string place; // "node", or "in NAME" for one added with add-node
    std::string deviceId;
    QProcess process;
    // What runs in the place: the node with its state in the program's directory.
    QStringList command = QStringList{QStringLiteral(TARNVALE_NODE_PATH)} + program.arguments({QStringLiteral("run")});

    // From now on the node runs as its systemd unit runs it, with the unit's restrictions
    // reproduced by unit-restrictions (no systemd here): the unit's state directory, backed by
    // the program's, and the dev CA beside the credentials (the unit's /tmp is its own).
    void runUnderTheUnit(const QString &apiUrl) {
        const QString ca = QStringLiteral("dev-ca.pem");
        QFile::remove(QDir(program.stateDir()).filePath(ca));
        ASSERT_TRUE(QFile::copy(tarnvale::testing::DevCertificates::shared().caPath, QDir(program.stateDir()).filePath(ca)));
        command = {QString::fromLatin1(unitRestrictions),
                   QString::fromLatin1(nodeUnit),
                   QStringLiteral("--state"),
                   QStringLiteral("tarnvale-node=") + program.stateDir(),
                   QStringLiteral("--"),
                   QStringLiteral(TARNVALE_NODE_PATH),
                   QStringLiteral("run"),
                   QStringLiteral("--dev-api-url"),
                   apiUrl,
                   QStringLiteral("--dev-api-ca"),
                   QStringLiteral("/var/lib/tarnvale-node/") + ca};
    }
    void start() {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QString::fromStdString(demoNetwork), QString::fromStdString(place).split(u' ') + command);
        ASSERT_TRUE(process.waitForStarted());
    }
    // SIGTERM: the node takes its interfaces down and ends its sessions.
    void stop() {
        if (process.state() == QProcess::NotRunning) {
            return;
        }
        ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        EXPECT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.exitCode(), 0);
    }
    // A command inside the node's namespaces (its own /run holds its WireGuard sockets).
    [[nodiscard]] std::string inside(const std::string &command) const {
        return shell("nsenter -t " + std::to_string(process.processId()) + " -m -n " + command + " 2>&1");
    }
};

struct MeshKernel : ::testing::Test, DemoNetworkScope, AuthScope {
    MeshKernel()
        : AuthScope(std::make_shared<InMemorySecretStore>(),
                    unavailable.empty() ? DevCertificates::demoNetworkAddress : std::string("127.0.0.1")) {}
    // Whether the Home Server runs under its systemd unit's restrictions.
    virtual bool underTheUnit() const { return false; }

    QTemporaryDir data;
    QTemporaryDir nodeDir;
    devbackend::DeviceRecord mine;
    std::string homeServer;
    std::unique_ptr<RunningNode> node;

    void SetUp() override {
        if (!unavailable.empty()) {
            GTEST_SKIP() << unavailable;
        }
        clock->setWallClock(QDateTime::currentDateTimeUtc());
        signIn();
        mine = tarnvale::testing::registerThisMachine(*this);
        tarnvale::testing::useRealTunnel(*this, QStringLiteral(TARNVALE_HELPER_DIR), data.path());

        node = approvedNode(nodeDir, "Home Server", "node");
        ASSERT_TRUE(node);
        homeServer = node->deviceId;
        if (underTheUnit()) {
            node->runUnderTheUnit(server.options().baseUrl.toString());
        }
        node->start();
        ASSERT_TRUE(nodeServing(*node, nodeAddress)) << describe(*node);
    }
    void TearDown() override {
        if (node) {
            node->stop();
        }
    }

    devbackend::DeviceRecord deviceNamed(const std::string &name) {
        for (const auto &device : server.backend().devices().list(ownerId())) {
            if (device.deviceName == name) {
                return device;
            }
        }
        return {};
    }
    // The real node signed in to the demo account, registered under `name` and approved by the
    // backend as node and exit node (no relay, no peers of its own: only sessions make peers).
    std::unique_ptr<RunningNode> approvedNode(const QTemporaryDir &dir, const std::string &name, const std::string &place) {
        QFile password(dir.filePath(QStringLiteral("password")));
        password.open(QIODevice::WriteOnly);
        password.write(AuthScope::password.toUtf8() + '\n');
        password.close();
        auto made = std::make_unique<RunningNode>(NodeProgram(server, dir.filePath(QStringLiteral("state"))), place);
        NodeRun r = made->program.run({QStringLiteral("login"), QStringLiteral("--email"), AuthScope::email,
                                       QStringLiteral("--password-file"), password.fileName()});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        r = made->program.run({QStringLiteral("register"), QStringLiteral("--name"), QString::fromStdString(name)});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        made->deviceId = deviceNamed(name).id;
        if (made->deviceId.empty()) {
            return nullptr;
        }
        server.backend().devices().update(ownerId(), made->deviceId, [](devbackend::DeviceRecord &device) {
            device.isNodeApproved = true;
            device.isExitNodeCapable = true;
        });
        return made;
    }
    // Up: the backend has seen it from its address on the network. (Its interface comes up with
    // the first session towards it.)
    bool nodeServing(const RunningNode &running, const char *address) {
        return eventually([&] {
            const auto record = server.backend().devices().get(ownerId(), running.deviceId);
            return record && record->publicIpv4 == address;
        });
    }

    std::string describe(const RunningNode &running) {
        const auto record = server.backend().devices().get(ownerId(), running.deviceId);
        return "seen from " + (record ? record->publicIpv4.value_or("nowhere") : std::string("no record")) + ", approved " +
               (record && record->isNodeApproved ? "yes" : "no") + "\n" + running.inside("ip -o link show") +
               running.inside("wg show all");
    }

    ConnectionNotifier &connection() { return *registry.read(connectionProvider); }
    const VpnConnectionState &state() { return connection().state(); }

    // Waits for other processes in real time while virtual time moves on at about their pace,
    // `pace` per 10 ms.
    bool runUntil(const std::function<bool()> &condition, Millis virtualLimit, Millis pace = 10ms) {
        return tarnvale::testing::runAlongside(*clock, condition, virtualLimit, pace, 90s);
    }
    // The node loop runs every 3 seconds of real time.
    bool eventually(const std::function<bool()> &condition) { return runUntil(condition, 60s); }

    bool connectIn(const char *mode, const std::string &target) {
        auto attempt = TaskProbe<void>(connection().connect(QString::fromLatin1(mode), QStringLiteral("direct"),
                                                            QString::fromStdString(mine.id), QString::fromStdString(target),
                                                            QStringLiteral("device")));
        return runUntil([&] { return attempt.done(); }, 60s) && state().status == VpnConnectionStatus::connected;
    }
    bool disconnect() {
        auto off = TaskProbe<void>(connection().disconnect());
        return runUntil([&] { return off.done(); }, 60s) && state().status == VpnConnectionStatus::disconnected;
    }
    // The node lists this machine as a peer with bytes both ways.
    bool nodeCarries(const RunningNode &running, const std::string &key) {
        for (const QString &line : QString::fromStdString(running.inside("wg show TarnvaleNode transfer")).split(u'\n')) {
            const QStringList fields = line.split(u'\t');
            if (fields.size() == 3 && fields[0].toStdString() == key) {
                return fields[1].toLongLong() > 0 && fields[2].toLongLong() > 0;
            }
        }
        return false;
    }
};

} // namespace

TEST_F(MeshKernel, PeerAndExitSessionsThroughTheProductsOwnNode) {
    const std::string homeNode = "tarnvale-demo-node";
    const std::string clientRoutingBefore = routing("");
    const std::string nodeRoutingBefore = routing(homeNode);
    const std::string nodeMesh = addressOnly(deviceNamed("Home Server").meshAddress);

    // Peer mode: the session the backend hands out becomes a peer on the node's next sync.
    ASSERT_TRUE(connectIn("peer", homeServer)) << state().error.value_or(QString()).toStdString();
    EXPECT_EQ(state().session->activeTransport, QStringLiteral("direct"));
    EXPECT_EQ(home::exitAddress(*state().session), QString::fromLatin1(nodeAddress)) << "the home screen's exit address";
    EXPECT_TRUE(pings(nodeMesh)) << shell("wg show all") << node->inside("wg show all");
    ASSERT_TRUE(runUntil([&] { return state().sessionDownloadBytes > 0 && state().sessionUploadBytes > 0; }, 10s));
    EXPECT_TRUE(nodeCarries(*node, mine.publicKey)) << node->inside("wg show TarnvaleNode transfer");
    // Not an exit session: the internet stays out of reach through it.
    EXPECT_EQ(shell(std::string("curl -s --max-time 2 ") + internetUrl), "");

    // The Home Server's device page lists this machine's session.
    const auto page = deviceActiveConnectionsProvider(QString::fromStdString(homeServer));
    auto watch = registry.listen(page, [] {});
    ASSERT_TRUE(runUntil([&] { return !registry.read(page).isLoading(); }, 10s));
    ASSERT_TRUE(registry.read(page).hasValue());
    const QList<DeviceActiveConnection> listed = registry.read(page).value();
    ASSERT_FALSE(listed.isEmpty());
    EXPECT_EQ(listed.front().sourceDeviceName, QStringLiteral("This Laptop"));
    EXPECT_EQ(listed.front().activeTransport, QStringLiteral("direct"));

    // Disconnect: the client side is gone at once, the node drops the peer on its next sync.
    ASSERT_TRUE(disconnect());
    EXPECT_EQ(shell("ip -o link show dev TarnvaleClient 2>/dev/null"), "");
    EXPECT_TRUE(eventually([&] { return !contains(node->inside("wg show TarnvaleNode peers"), mine.publicKey); }))
        << node->inside("wg show all");

    // Exit mode: the internet sees the node's address (its NAT), both sides count the bytes.
    ASSERT_TRUE(connectIn("exit", homeServer)) << state().error.value_or(QString()).toStdString();
    EXPECT_TRUE(eventually([&] { return shell(std::string("curl -s --max-time 2 ") + internetUrl) == std::string(nodeAddress) + "\n"; }))
        << shell("ip route get 198.51.100.1") << node->inside("nft list ruleset");
    EXPECT_TRUE(nodeCarries(*node, mine.publicKey)) << node->inside("wg show TarnvaleNode transfer");
    ASSERT_TRUE(runUntil([&] { return state().sessionDownloadBytes > 0; }, 10s));

    // Disconnect: every route on both sides as it was before the first connect.
    ASSERT_TRUE(disconnect());
    EXPECT_EQ(routing(""), clientRoutingBefore);
    EXPECT_TRUE(eventually([&] { return routing(homeNode) == nodeRoutingBefore; })) << routing(homeNode) << "\nbefore:\n"
                                                                                     << nodeRoutingBefore;
    EXPECT_FALSE(contains(shell("ip netns exec " + homeNode + " nft list tables"), "tarnvale_exit"));
    for (const auto &session : server.backend().sessions().list(ownerId())) {
        EXPECT_NE(session.status, "active") << session.id;
    }
}

// The node goes away under a connected client and comes back: the client's supervision calls
// the tunnel dead once sending gets no answer and reconnects through the node when it is back.
TEST_F(MeshKernel, SupervisionReconnectsWhenTheNodeComesBack) {
    const std::string nodeMesh = addressOnly(deviceNamed("Home Server").meshAddress);
    ASSERT_TRUE(connectIn("peer", homeServer)) << state().error.value_or(QString()).toStdString();
    ASSERT_TRUE(pings(nodeMesh));

    // Virtual time runs ahead to the drop; the kernel's handshake times stay real. As the
    // reconnect starts, the wall clock catches up with them again.
    const QString dropped = QStringLiteral("VPN tunnel dropped. Reconnecting…");
    QStringList errorsShown;
    QObject::connect(&connection(), &ConnectionNotifier::stateChanged, &connection(), [&] {
        if (state().error) {
            errorsShown << *state().error;
            if (*state().error == dropped) {
                clock->setWallClock(QDateTime::currentDateTimeUtc());
            }
        }
    });
    node->stop();
    // The user goes on sending after the poll has taken in the last answered ping.
    runUntil([] { return false; }, 4s);
    EXPECT_FALSE(pings(nodeMesh));
    ASSERT_TRUE(runUntil([&] { return errorsShown.contains(dropped); }, 300s, 1s))
        << errorsShown.join(u'|').toStdString();

    node->start();
    ASSERT_TRUE(runUntil([&] { return state().status == VpnConnectionStatus::connected && pings(nodeMesh); }, 180s))
        << errorsShown.join(u'|').toStdString() << node->inside("wg show all");
    EXPECT_TRUE(disconnect());
}

// The Home Server is a node and at the same time a client of another node (its auto-connect
// target), with one device key on both interfaces: both tunnels carry traffic and neither side
// keeps handshaking again.
TEST_F(MeshKernel, ANodeThatIsAlsoAClientKeepsBothTunnels) {
    ASSERT_EQ(shell(demoNetwork + " add-node lab 4 2>&1 && echo ok"), "ok\n");
    QTemporaryDir labDir;
    std::unique_ptr<RunningNode> lab = approvedNode(labDir, "Lab Node", "in lab");
    ASSERT_TRUE(lab);
    lab->start();
    ASSERT_TRUE(nodeServing(*lab, secondNodeAddress)) << describe(*lab);
    const devbackend::DeviceRecord labRecord = deviceNamed("Lab Node");
    const devbackend::DeviceRecord homeRecord = deviceNamed("Home Server");
    server.backend().devices().update(ownerId(), homeServer,
                                      [&](devbackend::DeviceRecord &device) { device.autoConnectTargetId = labRecord.id; });
    const std::string fromHome = "ip netns exec tarnvale-demo-node ";
    ASSERT_TRUE(eventually([&] { return pings(addressOnly(labRecord.meshAddress), fromHome); })) << node->inside("wg show all");

    ASSERT_TRUE(connectIn("peer", homeServer)) << state().error.value_or(QString()).toStdString();
    const auto handshakes = [&] {
        return node->inside("wg show TarnvaleClient latest-handshakes") + lab->inside("wg show TarnvaleNode latest-handshakes") +
               node->inside("wg show TarnvaleNode latest-handshakes");
    };
    EXPECT_TRUE(pings(addressOnly(homeRecord.meshAddress)));
    const std::string settled = handshakes();
    // Ten seconds of traffic on both tunnels: a key that two interfaces fight over would make
    // the far ends handshake again and again (a settled session keeps its handshake for two
    // minutes).
    for (int round = 0; round < 5; ++round) {
        EXPECT_TRUE(pings(addressOnly(homeRecord.meshAddress))) << round;
        EXPECT_TRUE(pings(addressOnly(labRecord.meshAddress), fromHome)) << round;
        tarnvale::testing::spin(1500);
    }
    EXPECT_EQ(handshakes(), settled);
    EXPECT_TRUE(nodeCarries(*lab, homeRecord.publicKey)) << lab->inside("wg show all");
    EXPECT_TRUE(nodeCarries(*node, mine.publicKey)) << node->inside("wg show all");

    EXPECT_TRUE(disconnect());
    lab->stop();
}

// The Home Server as its systemd unit runs it: every file system read-only but the unit's
// state and runtime directories, a /dev of the allowed devices, the unit's capability bounding
// set, no new privileges (unit-restrictions reproduces these without systemd; the unit's
// seccomp filters it cannot). It serves an exit session and, stopped with SIGTERM while
// serving it, exits 0 and leaves no interface, table, rule, route or process behind.
struct MeshKernelUnderTheUnit : MeshKernel {
    bool underTheUnit() const override { return true; }

    // The unit's capability bounding set in capsh's spelling, sorted.
    static QStringList unitCapabilities() {
        QFile unit(QString::fromLatin1(nodeUnit));
        EXPECT_TRUE(unit.open(QIODevice::ReadOnly));
        QStringList caps;
        for (const QString &line : QString::fromUtf8(unit.readAll()).split(u'\n')) {
            if (line.startsWith(QStringLiteral("CapabilityBoundingSet="))) {
                caps += line.mid(22).toLower().split(u' ', Qt::SkipEmptyParts);
            }
        }
        caps.sort();
        return caps;
    }
    QStringList nodeCapabilities() const {
        const std::string pid = std::to_string(node->process.processId());
        const QString decoded =
            QString::fromStdString(shell("capsh --decode=$(awk '/^CapBnd:/ {print $2}' /proc/" + pid + "/status)")).trimmed();
        QStringList caps = decoded.section(u'=', 1).split(u',', Qt::SkipEmptyParts);
        caps.sort();
        return caps;
    }
};

TEST_F(MeshKernelUnderTheUnit, ServesAnExitSessionAndStopsCleanly) {
    const std::string homeNode = "tarnvale-demo-node";
    const std::string inNode = "ip netns exec " + homeNode + " ";
    const std::string nodeRoutingBefore = routing(homeNode);
    const std::string forwardingBefore = shell(inNode + "cat /proc/sys/net/ipv4/ip_forward");

    // The restrictions are those of the unit.
    ASSERT_FALSE(unitCapabilities().isEmpty());
    EXPECT_EQ(nodeCapabilities(), unitCapabilities());
    EXPECT_TRUE(contains(shell("grep NoNewPrivs /proc/" + std::to_string(node->process.processId()) + "/status"), "1"));
    // (access() says EROFS on a read-only mount whatever the caller's capabilities.)
    const auto writable = [&](const std::string &path) { return node->inside("test -w " + path + " && echo yes") == "yes\n"; };
    for (const char *path : {"/", "/etc", "/usr", "/var/lib", "/run"}) {
        EXPECT_FALSE(writable(path)) << path;
    }
    for (const char *path : {"/var/lib/tarnvale-node", "/var/lib/tarnvale-exit", "/run/tarnvale-node", "/run/wireguard", "/tmp"}) {
        EXPECT_TRUE(writable(path)) << path;
    }
    EXPECT_EQ(node->inside("ls /dev/net"), "tun\n");

    // Exit mode: the internet sees the node's address through its NAT.
    ASSERT_TRUE(connectIn("exit", homeServer)) << state().error.value_or(QString()).toStdString();
    EXPECT_TRUE(eventually([&] { return shell(std::string("curl -s --max-time 2 ") + internetUrl) == std::string(nodeAddress) + "\n"; }))
        << shell("ip route get 198.51.100.1") << node->inside("nft list ruleset");
    EXPECT_TRUE(nodeCarries(*node, mine.publicKey)) << node->inside("wg show TarnvaleNode transfer");

    // SIGTERM while serving: exit 0 (checked by stop) with everything taken down.
    node->stop();
    EXPECT_EQ(shell(inNode + "ip -o link show dev TarnvaleNode 2>/dev/null"), "");
    EXPECT_FALSE(contains(shell(inNode + "nft list tables"), "tarnvale_exit"));
    EXPECT_EQ(routing(homeNode), nodeRoutingBefore);
    EXPECT_EQ(shell(inNode + "cat /proc/sys/net/ipv4/ip_forward"), forwardingBefore);
    EXPECT_TRUE(eventually([&] { return shell("ip netns pids " + homeNode) == ""; })) << shell("ip netns pids " + homeNode + " | xargs -r ps -o pid,args -p");

    EXPECT_TRUE(disconnect());
}

// One real node through the ordinary events of a long life, one after another: its auto-connect
// target offline when it starts and online later, killed and started again, revoked from
// another device, signed out by the backend, stopped. After each ending nothing of it is left.
TEST_F(MeshKernel, ANodeThroughTheEventsOfALongLife) {
    const std::string inHome = "ip netns exec tarnvale-demo-node ";
    const auto leftovers = [&] {
        return shell(inHome + "ip -o link show | grep -o 'Tarnvale[A-Za-z]*'; " + inHome + "nft list tables | grep tarnvale; " +
                     inHome + "ip rule | grep 11000");
    };
    const auto exitedWith = [](RunningNode &running, Millis within) {
        return running.process.waitForFinished(int(within.count())) && running.process.exitStatus() == QProcess::NormalExit
                   ? running.process.exitCode()
                   : -1;
    };
    const auto setTarget = [&](const std::string &device, const std::string &target) {
        server.backend().devices().update(ownerId(), device, [&](devbackend::DeviceRecord &d) { d.autoConnectTargetId = target; });
    };
    // The Home Server's own words, to show with a failure.
    QTemporaryDir logs;
    const QString log = logs.filePath(QStringLiteral("node.log"));
    const auto said = [&] {
        QFile written(log);
        written.open(QIODevice::ReadOnly);
        return QString::fromUtf8(written.readAll());
    };
    // Starts it in its place, or with `prefix` in the place of a process that is there already.
    const auto startHome = [&](const QStringList &prefix = {}) {
        node->process.setProcessChannelMode(QProcess::SeparateChannels);
        node->process.setStandardErrorFile(log, QIODevice::Append);
        if (prefix.isEmpty()) {
            node->process.start(QString::fromStdString(demoNetwork), QString::fromStdString(node->place).split(u' ') + node->command);
        } else {
            node->process.start(prefix.first(), prefix.mid(1) + node->command);
        }
        return node->process.waitForStarted();
    };

    // The target is offline when the node starts: its dial fails, and the node dials again once
    // the target is online.
    ASSERT_EQ(shell(demoNetwork + " add-node lab 4 2>&1 && echo ok"), "ok\n");
    QTemporaryDir labDir;
    std::unique_ptr<RunningNode> lab = approvedNode(labDir, "Lab Node", "in lab");
    ASSERT_TRUE(lab);
    const std::string labMesh = addressOnly(deviceNamed("Lab Node").meshAddress);
    node->stop();
    setTarget(homeServer, lab->deviceId);
    const int dialsBefore = server.backend().requestCount("/sessions/connect");
    ASSERT_TRUE(startHome());
    ASSERT_TRUE(eventually([&] { return server.backend().requestCount("/sessions/connect") > dialsBefore; })) << "a first dial";
    lab->start();
    ASSERT_TRUE(nodeServing(*lab, secondNodeAddress)) << describe(*lab);
    ASSERT_TRUE(eventually([&] { return pings(labMesh, inHome); })) << "within a minute of the target coming online\n"
                                                                    << node->inside("wg show all");

    // Killed while it serves this machine's exit session; started again as a machine restarts a
    // service: its interfaces and /run are still there. It takes them over without a complaint.
    ASSERT_TRUE(connectIn("exit", homeServer)) << state().error.value_or(QString()).toStdString();
    ASSERT_TRUE(eventually([&] { return shell(std::string("curl -s --max-time 2 ") + internetUrl) == std::string(nodeAddress) + "\n"; }));
    const std::string sameMounts = shell("for p in $(ip netns pids tarnvale-demo-node); do grep -qa wireguard-go /proc/$p/cmdline && "
                                         "echo $p; done | head -n 1");
    ASSERT_FALSE(sameMounts.empty()) << "the node's WireGuard process";
    ::kill(static_cast<pid_t>(node->process.processId()), SIGKILL);
    ASSERT_TRUE(node->process.waitForFinished(10000));
    const qint64 before = said().size();
    ASSERT_TRUE(startHome({QStringLiteral("nsenter"), QStringLiteral("-t"), QString::fromStdString(sameMounts).trimmed(),
                           QStringLiteral("-m"), QStringLiteral("-n"), QStringLiteral("--")}));
    // Serving again: this machine's session ends and the node drops its peer; its own session
    // to the target is back.
    ASSERT_TRUE(disconnect());
    EXPECT_TRUE(runUntil([&] { return !contains(node->inside("wg show TarnvaleNode peers"), mine.publicKey); }, 20s))
        << node->inside("wg show all") << said().toStdString();
    EXPECT_TRUE(eventually([&] { return pings(labMesh, inHome); })) << node->inside("wg show all");
    const QString restarted = said().mid(before);
    EXPECT_FALSE(restarted.contains(QStringLiteral("exists")) || restarted.contains(QStringLiteral("sync failed")))
        << restarted.toStdString();

    // Revoked from another device (this one): down within 15 s, and `status` says why.
    tarnvale::testing::await(registry.read(devicesProvider)->revokeDevice(QString::fromStdString(homeServer)));
    EXPECT_EQ(exitedWith(*node, 15s), 3);
    EXPECT_EQ(leftovers(), "") << said().toStdString();
    NodeRun status = node->program.run({QStringLiteral("status")});
    EXPECT_EQ(status.exitCode, 3);
    EXPECT_TRUE(status.out.contains(QStringLiteral("was revoked"))) << status.out.toStdString();

    // Registered again and serving; then the backend refuses its sign-in for good: down within
    // 30 s, exit 3, and `status` says it is not signed in.
    NodeRun r = node->program.run({QStringLiteral("register"), QStringLiteral("--name"), QStringLiteral("Home Server")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const std::string home = deviceNamed("Home Server").id;
    ASSERT_FALSE(home.empty());
    server.backend().devices().update(ownerId(), home, [](devbackend::DeviceRecord &d) { d.isNodeApproved = true; });
    setTarget(home, lab->deviceId);
    ASSERT_TRUE(startHome());
    ASSERT_TRUE(eventually([&] { return pings(labMesh, inHome); })) << node->inside("wg show all");
    QFile credentials(QDir(node->program.stateDir()).filePath(QStringLiteral("credentials.json")));
    ASSERT_TRUE(credentials.open(QIODevice::ReadOnly));
    const json::Json stored = json::Json::parse(credentials.readAll().toStdString());
    server.backend().accounts().revokeSessionOf(stored.at("access_token").get<std::string>());
    EXPECT_EQ(exitedWith(*node, 30s), 3);
    EXPECT_EQ(leftovers(), "") << said().toStdString();
    status = node->program.run({QStringLiteral("status")});
    EXPECT_EQ(status.exitCode, 3);
    EXPECT_TRUE(status.out.startsWith(QStringLiteral("Account: not signed in"))) << status.out.toStdString();

    // Signed in again, serving, then stopped: nothing is left, its session has ended.
    r = node->program.run({QStringLiteral("login"), QStringLiteral("--email"), AuthScope::email, QStringLiteral("--password-file"),
                           nodeDir.filePath(QStringLiteral("password"))});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // A node signed out by the backend has no credentials left to end its session with.
    std::set<std::string> openedBefore;
    for (const auto &session : server.backend().sessions().list(ownerId())) {
        openedBefore.insert(session.id);
    }
    ASSERT_TRUE(startHome());
    ASSERT_TRUE(eventually([&] { return pings(labMesh, inHome); })) << node->inside("wg show all");
    node->stop();
    EXPECT_EQ(leftovers(), "") << said().toStdString();
    for (const auto &session : server.backend().sessions().list(ownerId())) {
        if (openedBefore.count(session.id) == 0) {
            EXPECT_NE(session.status, "active") << session.id << " from " << session.sourceDeviceName;
        }
    }
    lab->stop();
}
