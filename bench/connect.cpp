// Connect to first packet: the app's tunnel (config written, helper's client-up, the handshake
// seen) until a ping through it is answered, beside plain `wg-quick up` of the same config and
// the same ping, alternating rounds, as root in a throw-away network with the peer in a
// namespace of its own. Both run wg-quick on the same WireGuard (kernel or wireguard-go).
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
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        await(tunnel->applyConfig(config));
        await(tunnel->connect());
        if (!await(tunnel->waitForHandshake(std::chrono::seconds(15))) || !firstAnswer()) {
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
    std::cout << "rounds: " << rounds << " (medians)\n";
    std::cout << "ms connect-to-first-packet: " << oursMs << "\n";
    std::cout << "ms wg-quick-up-to-first-packet: " << theirsMs << "\n";
    std::cout << "goal met (ours <= 1.3 x wg-quick + 250 ms): " << (oursMs <= 1.3 * theirsMs + 250 ? "yes" : "no") << "\n";
    std::cout << "ratio connect-to-first-packet: " << oursMs / theirsMs << std::endl;
    return 0;
}
