// Connect to first packet through the product's own node: the app's connection logic (session
// from the dev backend, the real tunnel) to the real `tarnvale-node`, until a ping to the node's
// mesh address is answered; beside it, plain `wg-quick up` of a hand-made config to a hand-made
// wg-quick peer and the same ping; alternating rounds. Then bulk downloads from the demo's
// "internet" through the node as exit, against the same download through a bare WireGuard pair
// whose far end forwards and masquerades. Last, the idle poll's cost: privileged helper runs per
// connected idle minute and CPU per tick.
//
// All of it runs as root in a throw-away sandbox holding the demo's network (scripts/
// demo-network): this namespace 10.77.0.3 (with the dev backend), the node at 10.77.0.2, the bare
// peer at 10.77.0.5, the internet behind the switch at 10.77.0.1 with the address echo on
// 198.51.100.1. Every WireGuard end is wg-quick on the same wireguard-go. The connection logic
// runs on the real clock: what is measured includes every real wait of the product.
#include "core/api/api_client_provider.h"
#include "core/async/clock.h"
#include "core/storage/secure_storage_provider.h"
#include "features/auth/providers/auth_notifier.h"
#include "features/devices/providers/exit_node_runtime_controller.h"
#include "features/vpn/providers/connection_notifier.h"
#include "node/node_process.h"
#include "services/vpn/linux_wireguard_service.h"
#include "services/vpn/vpn_service_provider.h"
#include "support/backend_fixture.h"
#include "support/counting_node_runtime.h"
#include "support/node_sandbox.h"
#include "support/storage_fixture.h"
#include "support/task_probe.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <optional>
#include <sstream>

#include <sys/resource.h>

using namespace tarnvale;
using tarnvale::testing::await;
using tarnvale::testing::shell;
using tarnvale::testing::spinUntil;
using tarnvale::testing::TaskProbe;

namespace {

constexpr int rounds = 7;
constexpr int exitRounds = 3;
constexpr long long downloadBytes = 256LL << 20;

const std::string demoNetwork = TARNVALE_SOURCE_DIR "/scripts/demo-network";
const std::string bareNamespace = "tarnvale-demo-bare";
const char *const bareMesh = "100.64.9.1";
const char *const internet = "http://198.51.100.1";
const QString email = QStringLiteral("demo@tarnvale.test");
const QString password = QStringLiteral("correct horse battery");

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

bool quietly(const QString &program, const QStringList &arguments) {
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Pings until the first answer; each try waits up to a second for it.
bool firstAnswer(const std::string &address) {
    for (int i = 0; i < 20; ++i) {
        if (quietly(QStringLiteral("ping"), {QStringLiteral("-n"), QStringLiteral("-q"), QStringLiteral("-c"), QStringLiteral("1"),
                                             QStringLiteral("-W"), QStringLiteral("1"), QString::fromStdString(address)})) {
            return true;
        }
    }
    return false;
}

// Counts the runs of the helper (everything but the launcher look-ups).
struct CountingRunner : ProgramRunner {
    std::shared_ptr<ProgramRunner> inner = std::make_shared<ProcessProgramRunner>();
    int privileged = 0;
    QCoro::Task<ProgramOutcome> run(QString program, QStringList arguments) override {
        if (program != QStringLiteral("id") && program != QStringLiteral("which")) {
            ++privileged;
        }
        co_return co_await inner->run(program, arguments);
    }
};

// When the connection logic reached each step of bringing the tunnel up, in ms since `start`.
struct Phases {
    QElapsedTimer start;
    std::optional<double> sessionAnswer;
    std::optional<double> configWritten;
    std::optional<double> clientUp;
    std::optional<double> handshake;
    [[nodiscard]] double now() const { return static_cast<double>(start.nsecsElapsed()) / 1e6; }
};

// The real tunnel, noting the time of each step. The connection logic asks for permission right
// after the backend's session answer, then writes the config, brings the tunnel up and waits for
// the handshake.
class TimedTunnel : public VpnPlatformService {
public:
    TimedTunnel(std::shared_ptr<VpnPlatformService> inner, std::shared_ptr<Phases> phases)
        : m_inner(std::move(inner)), m_phases(std::move(phases)) {}

    QCoro::Task<> initialize() override { return m_inner->initialize(); }
    QCoro::Task<bool> requestPermissionsIfNeeded() override {
        m_phases->sessionAnswer = m_phases->now();
        return m_inner->requestPermissionsIfNeeded();
    }
    QCoro::Task<> applyConfig(json::OrderedJson config) override {
        auto inner = m_inner;
        auto phases = m_phases;
        co_await inner->applyConfig(std::move(config));
        phases->configWritten = phases->now();
    }
    QCoro::Task<> connect() override {
        auto inner = m_inner;
        auto phases = m_phases;
        co_await inner->connect();
        phases->clientUp = phases->now();
    }
    QCoro::Task<bool> waitForHandshake(std::chrono::milliseconds timeout) override {
        auto inner = m_inner;
        auto phases = m_phases;
        const bool seen = co_await inner->waitForHandshake(timeout);
        phases->handshake = phases->now();
        co_return seen;
    }
    QCoro::Task<VpnStatus> getStatus() override { return m_inner->getStatus(); }
    QCoro::Task<std::optional<VpnTransferStats>> getTransferStats() override { return m_inner->getTransferStats(); }
    QCoro::Task<> disconnect() override { return m_inner->disconnect(); }
    QCoro::Task<> removeLeftovers() override { return m_inner->removeLeftovers(); }

private:
    std::shared_ptr<VpnPlatformService> m_inner;
    std::shared_ptr<Phases> m_phases;
};

double cpuMs() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval &t) { return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string listed(const std::vector<double> &values) {
    std::ostringstream out;
    for (const double value : values) {
        out << " " << static_cast<long long>(value);
    }
    return out.str();
}

int fail(const std::string &why) {
    std::cerr << "connect: " << why << std::endl;
    return 1;
}

// A bulk download from the internet's echo, in MB/s; nothing when it did not arrive whole.
std::optional<double> download() {
    const std::string out = shell("curl -s -o /dev/null --max-time 120 -w '%{size_download} %{time_total}' " +
                                  std::string(internet) + "/bytes/" + std::to_string(downloadBytes));
    std::istringstream fields(out);
    long long size = 0;
    double seconds = 0;
    if (!(fields >> size >> seconds) || size != downloadBytes || seconds <= 0) {
        std::cerr << "connect: download ended with \"" << out << "\"\n";
        return std::nullopt;
    }
    return static_cast<double>(size) / 1e6 / seconds;
}

// Who the internet sees this machine as.
std::string seenAs() { return trimmed(shell("curl -s --max-time 2 " + std::string(internet) + "/")); }

// The demo network and the bare WireGuard peer, removed again at the end.
struct Network {
    QProcess echo;
    bool up = false;
    ~Network() {
        if (echo.state() != QProcess::NotRunning) {
            echo.terminate();
            echo.waitForFinished(10000);
        }
        if (up) {
            shell(demoNetwork + " down");
        }
    }
};

// The real `tarnvale-node run` in the demo's node namespace; SIGTERM on the way out.
struct Node {
    std::optional<testing::NodeProgram> program;
    QProcess process;
    ~Node() {
        if (process.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
            process.waitForFinished(30000);
        }
    }
    [[nodiscard]] std::string inside(const std::string &command) const {
        return shell("nsenter -t " + std::to_string(process.processId()) + " -m -n " + command + " 2>&1");
    }
};

} // namespace

int main(int argc, char **argv) {
    tarnvale::testing::enterNodeSandbox(argc, argv);
    if (const std::string why = tarnvale::testing::nodeSandboxUnavailable(); !why.empty()) {
        return fail(why);
    }
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication app(argc, argv);

    // The demo's network, the echo in its internet, and the bare peer: one more namespace on the
    // switch that forwards and masquerades what comes out of its tunnel, as the node's exit does.
    Network network;
    if (shell(demoNetwork + " up 2>&1 && echo up") != "up\n") {
        return fail("the demo network did not come up");
    }
    network.up = true;
    network.echo.start(QString::fromStdString(demoNetwork),
                       {QStringLiteral("internet"), QStringLiteral(TARNVALE_ADDRESS_ECHO_PATH), QStringLiteral("198.51.100.1"),
                        QStringLiteral("80")});
    if (!network.echo.waitForReadyRead(10000)) {
        return fail("the address echo did not start");
    }
    const std::string bareKey = trimmed(shell("wg genkey"));
    const std::string barePub = trimmed(shell("echo " + bareKey + " | wg pubkey"));
    const LocalDeviceIdentity bareClient = LocalDeviceIdentity::generate();
    const std::string bareClientKey = bareClient.privateKey.toStdString();
    const std::string bareClientPub = bareClient.publicKey.toStdString();
    const std::string inBare = "ip netns exec " + bareNamespace + " ";
    const std::string clientConfig = "[Interface]\\nPrivateKey = " + bareClientKey + "\\nAddress = 100.64.9.9/32\\n\\n[Peer]\\nPublicKey = " +
                                     barePub + "\\nEndpoint = 10.77.0.5:51820\\nPersistentKeepalive = 25\\nAllowedIPs = ";
    if (shell(demoNetwork + " add-node bare 5 && " + inBare + "sysctl -qw net.ipv4.ip_forward=1 && " + inBare +
              "nft add table ip benchnat && " + inBare +
              "nft 'add chain ip benchnat post { type nat hook postrouting priority srcnat; }' && " + inBare +
              "nft add rule ip benchnat post oifname eth0 masquerade && mkdir -p /run/bench && umask 077 && "
              "printf '[Interface]\\nPrivateKey = " + bareKey + "\\nAddress = 100.64.9.1/32\\nListenPort = 51820\\n\\n"
              "[Peer]\\nPublicKey = " + bareClientPub + "\\nAllowedIPs = 100.64.9.9/32\\n' > /run/bench/barenode.conf && "
              "printf '" + clientConfig + "100.64.9.1/32\\n' > /run/bench/bare.conf && "
              "printf '" + clientConfig + "0.0.0.0/0\\n' > /run/bench/bareexit.conf && " + inBare +
              "wg-quick up /run/bench/barenode.conf >/dev/null 2>&1 && echo ok") != "ok\n") {
        return fail("the bare WireGuard peer did not come up");
    }

    // The dev backend on this machine's address in the demo network, the demo account, this
    // machine registered with its own device key, and the app's connection logic on the real
    // clock with the real tunnel (timed) and no node runtime of its own.
    testing::BackendFixture server(testing::DevCertificates::demoNetworkAddress);
    testing::StorageFixture store;
    state::Registry registry;
    registry.overrideValue(secureStorageProvider, store.storage);
    registry.overrideValue(apiClientOptionsProvider, std::make_shared<ApiClientOptions>(server.options()));
    registry.overrideValue(tunnelChoiceProvider, std::make_shared<TunnelChoice>(TunnelChoice{true}));
    registry.overrideValue(exitNodeRuntimeServiceProvider,
                           std::static_pointer_cast<ExitNodeRuntimeService>(std::make_shared<testing::CountingNodeRuntime>()));
    server.seedAccount(email.toStdString(), password.toStdString(), "Demo User", "demo");
    const std::string owner = server.backend().accounts().checkPassword(email.toStdString(), password.toStdString())->id;
    await(registry.read(authProvider)->login(email, password));
    devbackend::DeviceRecord record;
    record.ownerId = owner;
    record.platform = "linux";
    record.deviceName = "This Laptop";
    record.publicKey = await(store.storage->getOrCreateLocalDeviceIdentity()).publicKey.toStdString();
    const devbackend::DeviceRecord mine = server.backend().devices().add(record);
    await(store.storage->saveLocalDevice(QString::fromStdString(mine.id), QString::fromStdString(mine.publicKey)));

    QTemporaryDir data;
    LinuxWireGuardService::Options options;
    auto connectRunner = std::make_shared<CountingRunner>();
    options.runner = connectRunner;
    options.helperDirectory = QStringLiteral(TARNVALE_HELPER_DIR);
    options.dataDirectory = data.path();
    options.clock = std::make_shared<SystemClock>();
    auto storage = store.storage;
    options.identity = [storage]() { return storage->getOrCreateLocalDeviceIdentity(); };
    options.unavailableReason = [] { return wireGuardUnavailableReason(QStringLiteral(TARNVALE_HELPER_DIR)); };
    auto phases = std::make_shared<Phases>();
    registry.overrideValue(vpnServiceProvider, std::static_pointer_cast<VpnPlatformService>(std::make_shared<TimedTunnel>(
                                                   std::make_shared<LinuxWireGuardService>(options), phases)));

    // The real node: signed in, registered as "Home Server", approved as node and exit node,
    // running in its namespace until the backend has seen it from its address.
    Node node;
    QTemporaryDir nodeDir;
    {
        QFile secret(nodeDir.filePath(QStringLiteral("password")));
        if (!secret.open(QIODevice::WriteOnly) || secret.write(password.toUtf8() + '\n') < 0) {
            return fail("cannot write the node's password file");
        }
    }
    node.program.emplace(server, nodeDir.filePath(QStringLiteral("state")));
    testing::NodeRun step = node.program->run({QStringLiteral("login"), QStringLiteral("--email"), email,
                                               QStringLiteral("--password-file"), nodeDir.filePath(QStringLiteral("password"))});
    if (step.exitCode == 0) {
        step = node.program->run({QStringLiteral("register"), QStringLiteral("--name"), QStringLiteral("Home Server")});
    }
    if (step.exitCode != 0) {
        return fail("the node did not sign in and register: " + step.err.toStdString());
    }
    devbackend::DeviceRecord homeServer;
    for (const auto &device : server.backend().devices().list(owner)) {
        if (device.deviceName == "Home Server") {
            homeServer = device;
        }
    }
    server.backend().devices().update(owner, homeServer.id, [](devbackend::DeviceRecord &device) {
        device.isNodeApproved = true;
        device.isExitNodeCapable = true;
    });
    const std::string nodeMesh = homeServer.meshAddress.substr(0, homeServer.meshAddress.find('/'));
    node.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    node.process.start(QString::fromStdString(demoNetwork), QStringList{QStringLiteral("node"), QStringLiteral(TARNVALE_NODE_PATH)}
                                                                + node.program->arguments({QStringLiteral("run")}));
    const bool serving = spinUntil(
        [&] {
            const auto seen = server.backend().devices().get(owner, homeServer.id);
            return seen && seen->publicIpv4 == std::string("10.77.0.2");
        },
        60000);
    if (!serving) {
        return fail("the node was never seen from its address");
    }

    ConnectionNotifier &connection = *registry.read(connectionProvider);
    // Let the start-up pass (no wanted connection: leftovers removed) finish first.
    testing::spin(500);
    const auto connectIn = [&](const char *mode) {
        auto attempt = TaskProbe<void>(connection.connect(QString::fromLatin1(mode), QStringLiteral("direct"),
                                                          QString::fromStdString(mine.id), QString::fromStdString(homeServer.id),
                                                          QStringLiteral("device")));
        return attempt.wait(60000) && !attempt.failed() && connection.state().status == VpnConnectionStatus::connected;
    };
    const auto connectError = [&] { return connection.state().error.value_or(QStringLiteral("no error")).toStdString(); };
    // Disconnects, then waits until the node's next sync has dropped this machine as a peer (so
    // the next connect starts from a node that does not know it); returns how long that took.
    const auto disconnectAndDrop = [&]() -> std::optional<double> {
        auto off = TaskProbe<void>(connection.disconnect());
        if (!off.wait(60000) || connection.state().status != VpnConnectionStatus::disconnected) {
            return std::nullopt;
        }
        QElapsedTimer timer;
        timer.start();
        if (!spinUntil([&] { return !contains(node.inside("wg show TarnvaleNode peers"), mine.publicKey); }, 30000)) {
            return std::nullopt;
        }
        return static_cast<double>(timer.nsecsElapsed()) / 1e6;
    };

    struct Rounds {
        std::vector<double> ours, theirs, session, config, up, handshake, dropped, helperRuns;
    };
    // Alternating rounds: the app's connect through the node, then wg-quick to the bare peer.
    const auto measureRounds = [&](Rounds &r) -> std::optional<std::string> {
        for (int round = 0; round < rounds; ++round) {
            *phases = Phases();
            connectRunner->privileged = 0;
            phases->start.start();
            if (!connectIn("peer")) {
                return "the app did not connect through the node: " + connectError();
            }
            if (!firstAnswer(nodeMesh)) {
                return "no answer from the node through the app's tunnel\n" + node.inside("wg show all");
            }
            r.ours.push_back(phases->now());
            r.helperRuns.push_back(connectRunner->privileged);
            if (!phases->sessionAnswer || !phases->configWritten || !phases->clientUp || !phases->handshake) {
                return std::string("the connect skipped a step of bringing the tunnel up");
            }
            r.session.push_back(*phases->sessionAnswer);
            r.config.push_back(*phases->configWritten);
            r.up.push_back(*phases->clientUp);
            r.handshake.push_back(*phases->handshake);
            const std::optional<double> drop = disconnectAndDrop();
            if (!drop) {
                return "the node kept the peer after the disconnect\n" + node.inside("wg show all");
            }
            r.dropped.push_back(*drop);

            QElapsedTimer timer;
            timer.start();
            if (!quietly(QStringLiteral("wg-quick"), {QStringLiteral("up"), QStringLiteral("/run/bench/bare.conf")}) ||
                !firstAnswer(bareMesh)) {
                return std::string("no answer through plain wg-quick");
            }
            r.theirs.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
            quietly(QStringLiteral("wg-quick"), {QStringLiteral("down"), QStringLiteral("/run/bench/bare.conf")});
        }
        return std::nullopt;
    };
    // An idle node: this machine is its first peer, so its interface comes up for this connect.
    Rounds idleNode;
    if (const auto failed = measureRounds(idleNode)) {
        return fail(*failed);
    }
    // A node that already serves another device of the account:
    // its interface runs, and this machine's peer is added to it. The bare peer, too, is up
    // and knows its client before each round.
    devbackend::DeviceRecord phone;
    phone.ownerId = owner;
    phone.platform = "android";
    phone.deviceName = "Phone";
    phone.publicKey = devbackend::DeviceStore::randomPublicKey();
    phone = server.backend().devices().add(phone);
    devbackend::SessionEntry standing;
    standing.ownerId = owner;
    standing.sourceDeviceId = phone.id;
    standing.sourceDeviceName = phone.deviceName;
    standing.targetType = "device";
    standing.targetId = homeServer.id;
    standing.mode = "peer";
    standing.transport = "direct";
    server.backend().sessions().add(standing);
    if (!spinUntil([&] { return contains(node.inside("wg show TarnvaleNode peers"), phone.publicKey); }, 30000)) {
        return fail("the node never served the phone's session");
    }
    Rounds servingNode;
    if (const auto failed = measureRounds(servingNode)) {
        return fail(*failed);
    }
    const double oursMs = median(servingNode.ours);
    const double theirsMs = median(servingNode.theirs);
    const double idleOursMs = median(idleNode.ours);
    const double idleTheirsMs = median(idleNode.theirs);

    // Exit downloads, alternating which goes first: the node's exit (its NAT from the helper's
    // rules) against the bare peer's forwarding and masquerade, each with all IPv4 through the
    // tunnel.
    const auto throughNode = [&]() -> std::optional<double> {
        if (!connectIn("exit")) {
            std::cerr << "connect: the app did not connect to the node as exit: " << connectError() << "\n";
            return std::nullopt;
        }
        if (!spinUntil([] { return seenAs() == "10.77.0.2"; }, 30000)) {
            std::cerr << "connect: the internet does not see the node's exit: " << seenAs() << "\n";
            return std::nullopt;
        }
        const std::optional<double> speed = download();
        if (!disconnectAndDrop()) {
            std::cerr << "connect: the node kept the exit peer after the disconnect\n";
            return std::nullopt;
        }
        return speed;
    };
    const auto throughBare = []() -> std::optional<double> {
        if (!quietly(QStringLiteral("wg-quick"), {QStringLiteral("up"), QStringLiteral("/run/bench/bareexit.conf")})) {
            std::cerr << "connect: plain wg-quick did not bring the bare exit up\n";
            return std::nullopt;
        }
        std::optional<double> speed;
        if (spinUntil([] { return seenAs() == "10.77.0.5"; }, 30000)) {
            speed = download();
        } else {
            std::cerr << "connect: the internet does not see the bare exit: " << seenAs() << "\n";
        }
        quietly(QStringLiteral("wg-quick"), {QStringLiteral("down"), QStringLiteral("/run/bench/bareexit.conf")});
        return speed;
    };
    std::vector<double> exitOurs;
    std::vector<double> exitTheirs;
    for (int round = 0; round < exitRounds; ++round) {
        const bool nodeFirst = round % 2 == 0;
        const std::optional<double> first = nodeFirst ? throughNode() : throughBare();
        const std::optional<double> second = first ? (nodeFirst ? throughBare() : throughNode()) : std::nullopt;
        if (!first || !second) {
            return fail("an exit download failed");
        }
        exitOurs.push_back(nodeFirst ? *first : *second);
        exitTheirs.push_back(nodeFirst ? *second : *first);
    }
    const double exitOursMbs = median(exitOurs);
    const double exitTheirsMbs = median(exitTheirs);

    // Idle supervision: the poll's ticks on a connected, quiet tunnel to the bare peer, in virtual
    // time, counting privileged helper runs and this process's CPU time per tick.
    auto counting = std::make_shared<CountingRunner>();
    auto virtualClock = std::make_shared<VirtualClock>();
    virtualClock->setWallClock(QDateTime::currentDateTimeUtc());
    options.runner = counting;
    options.clock = virtualClock;
    options.identity = [bareClient]() -> QCoro::Task<LocalDeviceIdentity> { co_return bareClient; };
    const json::OrderedJson idleConfig = {
        {"interface", {{"private_key_ref", "local"}, {"address", {"100.64.9.9/32"}}, {"dns", json::OrderedJson::array()}}},
        {"peer", {{"public_key", barePub}, {"endpoint", "10.77.0.5:51820"}, {"allowed_ips", {"100.64.9.1/32"}}, {"persistent_keepalive", 25}}}};
    auto idle = std::make_shared<LinuxWireGuardService>(options);
    await(idle->applyConfig(idleConfig));
    await(idle->connect());
    counting->privileged = 0;
    constexpr int idleMinutes = 10;
    constexpr int ticks = idleMinutes * 20;
    const double cpuBefore = cpuMs();
    for (int tick = 0; tick < ticks; ++tick) {
        virtualClock->advance(std::chrono::seconds(3));
        if (await(idle->getStatus()) != VpnStatus::connected || !await(idle->getTransferStats())) {
            return fail("the idle tunnel was called dead");
        }
    }
    const double cpuPerTick = (cpuMs() - cpuBefore) / ticks;
    await(idle->disconnect());

    std::cout << "rounds: " << rounds << " per kind of node (medians)\n";
    const auto report = [&](const char *kind, const Rounds &r) {
        std::cout << kind << ":\n";
        std::cout << "  ms connect-to-first-packet: " << median(r.ours) << " (through the product's node)\n";
        std::cout << "  ms wg-quick-up-to-first-packet: " << median(r.theirs) << "\n";
        std::cout << "  ms connect-to-first-packet per round:" << listed(r.ours) << "\n";
        std::cout << "  ms wg-quick-up-to-first-packet per round:" << listed(r.theirs) << "\n";
        std::cout << "  ms of ours until the session answer: " << median(r.session) << "\n";
        std::cout << "  ms of ours until the config was written: " << median(r.config) << "\n";
        std::cout << "  ms of ours until client-up returned: " << median(r.up) << "\n";
        std::cout << "  ms of ours until the handshake was seen per round:" << listed(r.handshake) << "\n";
        std::cout << "  helper runs per connect: " << median(r.helperRuns) << "\n";
        std::cout << "  ms from disconnect to the node dropping the peer: " << median(r.dropped) << "\n";
        const double ours = median(r.ours);
        const double theirs = median(r.theirs);
        std::cout << "  goal met (ours <= 1.3 x wg-quick + 250 ms): " << (ours <= 1.3 * theirs + 250 ? "yes" : "no") << "\n";
    };
    report("a node serving another device", servingNode);
    report("an idle node (this machine its first peer)", idleNode);
    std::cout << "exit download rounds: " << exitRounds << " of " << (downloadBytes >> 20) << " MiB (medians)\n";
    std::cout << "MB/s exit download through the product's node: " << exitOursMbs << "\n";
    std::cout << "MB/s exit download through bare wireguard: " << exitTheirsMbs << "\n";
    std::cout << "MB/s exit download per round, node:" << listed(exitOurs) << " bare:" << listed(exitTheirs) << "\n";
    std::cout << "goal met (exit throughput >= 0.9 x bare): " << (exitOursMbs >= 0.9 * exitTheirsMbs ? "yes" : "no") << "\n";
    std::cout << "ratio exit-throughput vs bare wireguard: " << exitOursMbs / exitTheirsMbs << "\n";
    std::cout << "helper runs per connected idle minute: " << static_cast<double>(counting->privileged) / idleMinutes << "\n";
    std::cout << "cpu ms per poll tick: " << cpuPerTick << "\n";
    std::cout << "ratio connect-to-first-packet idle node: " << idleOursMs / idleTheirsMs << "\n";
    std::cout << "ratio connect-to-first-packet: " << oursMs / theirsMs << std::endl;
    return 0;
}
