// Connect to first packet: the app's tunnel (config written, helper's client-up, the handshake
// seen) until a ping through it is answered, beside plain `wg-quick up` of the same config and
// the same ping, alternating rounds, as root in a throw-away network with the peer in a
// namespace of its own. Both run wg-quick on the same WireGuard (kernel or wireguard-go). Then
// the idle poll's cost: privileged helper runs per connected idle minute and CPU per tick.
#include "core/async/clock.h"
#include "services/vpn/linux_wireguard_service.h"
#include "support/node_sandbox.h"
#include "support/task_probe.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <iostream>

#include <sys/resource.h>

using namespace tarnvale;
using tarnvale::testing::await;
using tarnvale::testing::shell;

namespace {

constexpr int rounds = 7;

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

bool quietly(const QString &program, const QStringList &arguments) {
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Pings until the first answer; each try waits up to a second for it.
bool firstAnswer() {
    for (int i = 0; i < 20; ++i) {
        if (quietly(QStringLiteral("ping"), {QStringLiteral("-n"), QStringLiteral("-q"), QStringLiteral("-c"), QStringLiteral("1"),
                                             QStringLiteral("-W"), QStringLiteral("1"), QStringLiteral("100.64.7.1")})) {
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

int fail(const std::string &why) {
    std::cerr << "connect: " << why << std::endl;
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    tarnvale::testing::enterNodeSandbox(argc, argv);
    if (const std::string why = tarnvale::testing::nodeSandboxUnavailable(); !why.empty()) {
        return fail(why);
    }
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication app(argc, argv);

    const std::string nodeKey = trimmed(shell("wg genkey"));
    const std::string nodePub = trimmed(shell("echo " + nodeKey + " | wg pubkey"));
    const LocalDeviceIdentity client = LocalDeviceIdentity::generate();
    shell("ip netns add node && ip link add c0 type veth peer name n0 netns node && "
          "ip addr add 192.168.70.1/24 dev c0 && ip link set c0 up && ip -n node link set lo up && "
          "ip -n node addr add 192.168.70.2/24 dev n0 && ip -n node link set n0 up && mkdir -p /run/bench && "
          "umask 077 && printf '[Interface]\\nPrivateKey = " + nodeKey + "\\nAddress = 100.64.7.1/32\\nListenPort = 51820\\n\\n"
          "[Peer]\\nPublicKey = " + client.publicKey.toStdString() + "\\nAllowedIPs = 100.64.7.9/32\\n' > /run/bench/wgnode.conf && "
          "ip netns exec node wg-quick up /run/bench/wgnode.conf >/dev/null 2>&1");
    const json::OrderedJson config = {
        {"interface", {{"private_key_ref", "local"}, {"address", {"100.64.7.9/32"}}, {"dns", json::OrderedJson::array()}}},
        {"peer", {{"public_key", nodePub}, {"endpoint", "192.168.70.2:51820"}, {"allowed_ips", {"100.64.7.1/32"}}, {"persistent_keepalive", 25}}}};

    QTemporaryDir data;
    LinuxWireGuardService::Options options;
    options.runner = std::make_shared<ProcessProgramRunner>();
    options.helperDirectory = QStringLiteral(TARNVALE_HELPER_DIR);
    options.dataDirectory = data.path();
    options.clock = std::make_shared<SystemClock>();
    options.identity = [client]() -> QCoro::Task<LocalDeviceIdentity> { co_return client; };
    options.unavailableReason = [] { return wireGuardUnavailableReason(QStringLiteral(TARNVALE_HELPER_DIR)); };
    auto tunnel = std::make_shared<LinuxWireGuardService>(options);
    // The same config for plain wg-quick, under another interface name.
    await(tunnel->applyConfig(config));
    shell("cp " + tunnel->configFilePath().toStdString() + " /run/bench/benchpeer.conf && chmod 600 /run/bench/benchpeer.conf");
    await(tunnel->disconnect());

    std::vector<double> ours;
    std::vector<double> theirs;
    std::vector<double> configPhase;
    std::vector<double> upPhase;
    std::vector<double> handshakePhase;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        await(tunnel->applyConfig(config));
        configPhase.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        await(tunnel->connect());
        upPhase.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        if (!await(tunnel->waitForHandshake(std::chrono::seconds(15)))) {
            return fail("no handshake through the app's tunnel");
        }
        handshakePhase.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        if (!firstAnswer()) {
            return fail("no answer through the app's tunnel");
        }
        ours.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        await(tunnel->disconnect());

        timer.restart();
        if (!quietly(QStringLiteral("wg-quick"), {QStringLiteral("up"), QStringLiteral("/run/bench/benchpeer.conf")}) ||
            !firstAnswer()) {
            return fail("no answer through plain wg-quick");
        }
        theirs.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        quietly(QStringLiteral("wg-quick"), {QStringLiteral("down"), QStringLiteral("/run/bench/benchpeer.conf")});
    }
    const double oursMs = median(ours);
    const double theirsMs = median(theirs);

    // Idle supervision: the poll's ticks on the connected, quiet tunnel, in virtual time, counting
    // privileged helper runs and this process's CPU time per tick.
    auto counting = std::make_shared<CountingRunner>();
    auto virtualClock = std::make_shared<VirtualClock>();
    virtualClock->setWallClock(QDateTime::currentDateTimeUtc());
    options.runner = counting;
    options.clock = virtualClock;
    auto idle = std::make_shared<LinuxWireGuardService>(options);
    await(idle->applyConfig(config));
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
    std::cout << "rounds: " << rounds << " (medians)\n";
    std::cout << "ms connect-to-first-packet: " << oursMs << "\n";
    std::cout << "ms wg-quick-up-to-first-packet: " << theirsMs << "\n";
    std::cout << "ms of ours until the config was written: " << median(configPhase) << "\n";
    std::cout << "ms of ours until client-up returned: " << median(upPhase) << "\n";
    std::cout << "ms of ours until the handshake was seen: " << median(handshakePhase) << "\n";
    std::cout << "goal met (ours <= 1.3 x wg-quick + 250 ms): " << (oursMs <= 1.3 * theirsMs + 250 ? "yes" : "no") << "\n";
    std::cout << "helper runs per connected idle minute: " << static_cast<double>(counting->privileged) / idleMinutes << "\n";
    std::cout << "cpu ms per poll tick: " << cpuPerTick << "\n";
    std::cout << "ratio connect-to-first-packet: " << oursMs / theirsMs << std::endl;
    return 0;
}
