// The Linux tunnel against a scripted helper, in virtual time: the config file it writes, the
// helper commands it runs and how it reads their answers.
#include "core/errors.h"
#include "services/vpn/linux_wireguard_service.h"
#include "support/qt_printers.h"
#include "support/task_probe.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using namespace tarnvale;
using namespace std::chrono_literals;
using tarnvale::testing::await;
using tarnvale::testing::errorOf;
using tarnvale::testing::TaskProbe;
using OrderedJson = json::OrderedJson;

namespace {

const QString kPrivate = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
const std::string kPeer = "HxweHRwbGhkYFxYVFBMSERAPDg0MCwoJCAcGBQQDAgE=";

OrderedJson sessionConfig() {
    return OrderedJson{{"interface", {{"private_key_ref", "local"}, {"address", {"100.64.0.9/32"}}, {"dns", {"100.64.0.1"}}}},
                {"peer",
                 {{"public_key", kPeer},
                  {"endpoint", "203.0.113.7:51820"},
                  {"allowed_ips", {"100.64.0.0/10"}},
                  {"persistent_keepalive", 25}}}};
}

// Answers `id -u` as a user and `which pkexec`, and each helper command from a script.
struct ScriptedHelper : ProgramRunner {
    std::function<ProgramOutcome(const QString &command)> reply = [](const QString &) { return ProgramOutcome{}; };
    std::vector<QStringList> runs; // pkexec's arguments: helper path, command, flags

    QCoro::Task<ProgramOutcome> run(QString program, QStringList arguments) override {
        ProgramOutcome outcome;
        if (program == QStringLiteral("id")) {
            outcome.standardOutput = QStringLiteral("1000\n");
        } else if (program == QStringLiteral("which")) {
            outcome.standardOutput = QStringLiteral("/usr/bin/") + arguments.value(0) + u'\n';
        } else {
            runs.push_back(arguments);
            outcome = reply(arguments.value(1));
        }
        co_return outcome;
    }
    [[nodiscard]] QStringList commands() const {
        QStringList out;
        for (const auto &run : runs) {
            out << run.value(1);
        }
        return out;
    }
};

ProgramOutcome statusJson(bool exists, qint64 handshake, qint64 rx = 0, qint64 tx = 0) {
    ProgramOutcome outcome;
    outcome.standardOutput = QStringLiteral(R"({"vpn_if":"TarnvaleClient","exists":%1,"latest_handshake":%2,"rx_bytes":%3,"tx_bytes":%4})")
                                 .arg(exists ? QStringLiteral("true") : QStringLiteral("false"))
                                 .arg(handshake)
                                 .arg(rx)
                                 .arg(tx);
    return outcome;
}

struct TunnelFixture : ::testing::Test {
    QTemporaryDir dir;
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<ScriptedHelper> helper = std::make_shared<ScriptedHelper>();
    std::optional<QString> unavailable;
    std::shared_ptr<LinuxWireGuardService> tunnel;

    TunnelFixture() {
        QFile file(dir.filePath(helperFileName));
        file.open(QIODevice::WriteOnly);
        LinuxWireGuardService::Options options;
        options.runner = helper;
        options.helperDirectory = dir.path();
        options.dataDirectory = dir.filePath(QStringLiteral("data"));
        options.clock = clock;
        options.identity = []() -> QCoro::Task<LocalDeviceIdentity> { co_return LocalDeviceIdentity{QString(), kPrivate}; };
        options.unavailableReason = [this] { return unavailable; };
        tunnel = std::make_shared<LinuxWireGuardService>(options);
    }
    qint64 nowSecs() const { return clock->now().toSecsSinceEpoch(); }
    void connect() {
        await(tunnel->applyConfig(sessionConfig()));
        await(tunnel->connect());
    }
    // Runs `task` to the end, moving virtual time on while it waits.
    template <typename T> T finish(QCoro::Task<T> task) {
        TaskProbe<T> probe(std::move(task));
        for (int i = 0; i < 1000 && !probe.done(); ++i) {
            tarnvale::testing::spin(0);
            if (!probe.done()) {
                clock->advance(50ms);
            }
        }
        EXPECT_TRUE(probe.done());
        return probe.value();
    }
};

} // namespace

TEST_F(TunnelFixture, WritesAnOwnerOnlyConfigAndBringsItUpThroughTheHelper) {
    connect();
    QFile file(tunnel->configFilePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(file.readAll()),
              QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 100.64.0.9/32\nDNS = 100.64.0.1\n\n[Peer]\n"
                             "PublicKey = %2\nEndpoint = 203.0.113.7:51820\nAllowedIPs = 100.64.0.0/10\nPersistentKeepalive = 25\n")
                  .arg(kPrivate, QString::fromStdString(kPeer)));
    EXPECT_EQ(file.permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser), 0);
    ASSERT_EQ(helper->runs.size(), 1u);
    EXPECT_EQ(helper->runs[0], (QStringList{dir.filePath(helperFileName), QStringLiteral("client-up"), QStringLiteral("--config"),
                                            tunnel->configFilePath(), QStringLiteral("--vpn-if"), QStringLiteral("TarnvaleClient")}));
    EXPECT_EQ(await(tunnel->getStatus()), VpnStatus::disconnected) << "no status yet: the script answers nothing";

    // Down goes through the second name, and our copy of the key goes with the tunnel.
    QFile::link(dir.filePath(helperFileName), dir.filePath(clientHelperFileName));
    helper->runs.clear();
    await(tunnel->disconnect());
    EXPECT_EQ(helper->runs[0].value(0), dir.filePath(clientHelperFileName));
    EXPECT_EQ(helper->commands(), QStringList{QStringLiteral("client-down")});
    EXPECT_FALSE(QFile::exists(tunnel->configFilePath()));
}

TEST_F(TunnelFixture, ValuesOutsideTheirSyntaxRefuseTheConfigBeforeAnyFileIsWritten) {
    const std::vector<std::pair<std::function<void(OrderedJson &)>, QString>> cases = {
        {[](OrderedJson &c) { c["peer"]["public_key"] = kPeer + "\nPostUp = id"; }, QStringLiteral("peer public key")},
        {[](OrderedJson &c) { c["peer"]["endpoint"] = "203.0.113.7:51820\n[Peer]"; }, QStringLiteral("endpoint")},
        {[](OrderedJson &c) { c["peer"]["allowed_ips"] = {"0.0.0.0/0", "10.0.0.0/8 ; x"}; }, QStringLiteral("allowed IP")},
        {[](OrderedJson &c) { c["interface"]["address"] = {"100.64.0.9"}; }, QStringLiteral("address")},
        {[](OrderedJson &c) { c["interface"]["dns"] = {"1.1.1.1\nPostDown = id"}; }, QStringLiteral("DNS server")},
        {[](OrderedJson &c) { c["interface"]["dns"] = "1.1.1.1"; }, QStringLiteral("DNS server")},
        {[](OrderedJson &c) { c["peer"]["persistent_keepalive"] = "25"; }, QStringLiteral("keepalive")},
        {[](OrderedJson &c) { c.erase("peer"); }, QStringLiteral("peer")},
    };
    for (const auto &[edit, field] : cases) {
        OrderedJson config = sessionConfig();
        edit(config);
        EXPECT_EQ(errorOf<WireGuardUnavailableException>(tunnel->applyConfig(config)),
                  QStringLiteral("Session config has an invalid %1.").arg(field).toStdString());
        EXPECT_FALSE(QFile::exists(tunnel->configFilePath()));
    }
    // And a connect without a config runs nothing.
    EXPECT_EQ(errorOf<WireGuardUnavailableException>(tunnel->connect()), "No tunnel configuration was applied.");
    EXPECT_TRUE(helper->runs.empty());
}

TEST_F(TunnelFixture, ConnectFailsWithWhatToInstallOrTheHelpersOwnError) {
    await(tunnel->applyConfig(sessionConfig()));
    unavailable = QStringLiteral("WireGuard tools are not installed.");
    EXPECT_EQ(errorOf<WireGuardUnavailableException>(tunnel->connect()), unavailable->toStdString());
    EXPECT_TRUE(helper->runs.empty());

    unavailable.reset();
    helper->reply = [](const QString &) {
        ProgramOutcome outcome;
        outcome.exitCode = 1;
        outcome.standardError = QStringLiteral("2026/01/01 12:00:00 tarnvale-helper: run: wg-quick up x\n"
                                               "refusing to replace interface \"TarnvaleClient\": not a WireGuard interface\n");
        return outcome;
    };
    EXPECT_EQ(errorOf<WireGuardUnavailableException>(tunnel->connect()),
              "refusing to replace interface \"TarnvaleClient\": not a WireGuard interface");
    EXPECT_EQ(await(tunnel->getStatus()), VpnStatus::disconnected);
}

TEST_F(TunnelFixture, TheHandshakeMustBeNewerThanTheConnect) {
    connect();
    const qint64 started = nowSecs();
    // An old handshake (a tunnel left over) does not count; a new one does, seen by polling.
    helper->reply = [&](const QString &) {
        return statusJson(true, clock->monotonic() < 2s ? started - 60 : nowSecs());
    };
    EXPECT_TRUE(finish(tunnel->waitForHandshake(5s)));
    EXPECT_GE(clock->monotonic(), 2s);

    helper->reply = [&](const QString &) { return statusJson(true, 0); };
    const Millis before = clock->monotonic();
    EXPECT_FALSE(finish(tunnel->waitForHandshake(3s)));
    EXPECT_GE(clock->monotonic() - before, 3s);
    EXPECT_LE(clock->monotonic() - before, 3s + LinuxWireGuardService::handshakePoll);

    helper->reply = [&](const QString &) { return statusJson(false, 0); };
    EXPECT_FALSE(finish(tunnel->waitForHandshake(3s))) << "the interface went away";
}

TEST_F(TunnelFixture, StatusAndCountersFollowTheHelper) {
    connect();
    qint64 handshake = nowSecs();
    bool exists = true;
    helper->reply = [&](const QString &) { return statusJson(exists, handshake, 4096, 1024); };
    EXPECT_EQ(await(tunnel->getStatus()), VpnStatus::connected);
    const auto stats = await(tunnel->getTransferStats());
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->downloadBytes, 4096);
    EXPECT_EQ(stats->uploadBytes, 1024);
    EXPECT_EQ(helper->commands().count(QStringLiteral("client-status")), 1) << "one helper run answers a poll tick";

    // Handshakes every two minutes keep it alive; 180 s without one is a dead tunnel.
    clock->advance(170s);
    EXPECT_EQ(await(tunnel->getStatus()), VpnStatus::connected);
    handshake = nowSecs();
    clock->advance(179s);
    EXPECT_EQ(await(tunnel->getStatus()), VpnStatus::connected);
    clock->advance(2s);
    EXPECT_EQ(await(tunnel->getStatus()), VpnStatus::disconnected);
    EXPECT_FALSE(await(tunnel->getTransferStats()));

    // An interface that is gone, or an answer that cannot be read, is a drop too.
    const std::vector<std::function<ProgramOutcome()>> drops = {
        [&] { return statusJson(false, 0); },
        [] { return ProgramOutcome{true, 0, QStringLiteral("{\"exists\":true}"), {}, {}}; },
        [] { return ProgramOutcome{true, 0, QStringLiteral("not json"), {}, {}}; },
        [] { return ProgramOutcome{true, 0, QStringLiteral(R"({"exists":true,"latest_handshake":-1,"rx_bytes":0,"tx_bytes":0})"), {}, {}}; },
        [] { return ProgramOutcome{true, 127, {}, QStringLiteral("Error executing command as another user: Not authorized"), {}}; },
    };
    for (const auto &drop : drops) {
        helper->reply = [&](const QString &command) { return command == QStringLiteral("client-up") ? ProgramOutcome{} : drop(); };
        connect();
        clock->advance(2s);
        EXPECT_EQ(await(tunnel->getStatus()), VpnStatus::disconnected);
    }
}

// The private-key config goes whatever the helper answers; at start only a tunnel that was left
// behind costs a helper run.
TEST_F(TunnelFixture, TheKeyFileGoesEvenWhenTheTeardownFailsAndLeftoversAreTakenDown) {
    connect();
    helper->reply = [](const QString &command) {
        return command == QStringLiteral("client-down")
                   ? ProgramOutcome{true, 126, {}, QStringLiteral("Error executing command as another user: Request dismissed"), {}}
                   : ProgramOutcome{};
    };
    EXPECT_EQ(errorOf<WireGuardUnavailableException>(tunnel->disconnect()),
              "Error executing command as another user: Request dismissed")
        << "a failed teardown is no success";
    EXPECT_FALSE(QFile::exists(tunnel->configFilePath()));

    helper->runs.clear();
    await(tunnel->removeLeftovers());
    EXPECT_TRUE(helper->runs.empty()) << "nothing left: no helper run";
    await(tunnel->applyConfig(sessionConfig())); // a config file left by a crash
    helper->reply = [](const QString &) { return ProgramOutcome{}; };
    await(tunnel->removeLeftovers());
    EXPECT_EQ(helper->commands(), QStringList{QStringLiteral("client-down")});
    EXPECT_FALSE(QFile::exists(tunnel->configFilePath()));
}
