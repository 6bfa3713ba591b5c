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

// The session config carries no private key, only a reference to the local one. This value reaches
// the tunnel through the identity callback in TunnelFixture.
const QString kPrivate = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
const std::string kPeer = "HxweHRwbGhkYFxYVFBMSERAPDg0MCwoJCAcGBQQDAgE=";

// A valid config for the tests to start from. Each call builds a new object, so a case can spoil
// one field without affecting the next. Its allowed range is not the full IPv4 space, so no IPv6
// route is added to it.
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
    // A default outcome counts as a successful run that printed nothing, so by default client-up
    // works but reports no handshake.
    std::function<ProgramOutcome(const QString &command)> reply = [](const QString &) { return ProgramOutcome{}; };
    std::vector<QStringList> runs; // pkexec's arguments: helper path, command, flags

    // The lookups through `id` and `which` are answered without being recorded, so `runs` counts
    // just the privileged commands. The coroutine never suspends, so a helper run takes no virtual
    // time.
    QCoro::Task<ProgramOutcome> run(QString program, QStringList arguments) override {
        ProgramOutcome outcome;
        if (program == QStringLiteral("id")) {
            // A non-zero user id makes the service go through pkexec instead of starting the
            // helper directly.
            outcome.standardOutput = QStringLiteral("1000\n");
        } else if (program == QStringLiteral("which")) {
            outcome.standardOutput = QStringLiteral("/usr/bin/") + arguments.value(0) + u'\n';
        } else {
            runs.push_back(arguments);
            // Argument 0 is the helper's path and argument 1 its command. value() gives an empty
            // string for a missing argument instead of asserting.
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

// Builds the answer of client-status, which client-up may print as well. The handshake is in
// seconds since the epoch, and 0 means there has been none.
ProgramOutcome statusJson(bool exists, qint64 handshake, qint64 rx = 0, qint64 tx = 0) {
    ProgramOutcome outcome;
    outcome.standardOutput = QStringLiteral(R"({"vpn_if":"TarnvaleClient","exists":%1,"latest_handshake":%2,"rx_bytes":%3,"tx_bytes":%4})")
                                 .arg(exists ? QStringLiteral("true") : QStringLiteral("false"))
                                 .arg(handshake)
                                 .arg(rx)
                                 .arg(tx);
    return outcome;
}

// The option callbacks read `unavailable` and `counters` through `this` at the time of the call,
// so a test changes the machine's state by assigning to them. The tunnel is declared last and so
// is destroyed first, while the state its callbacks use still exists.
struct TunnelFixture : ::testing::Test {
    QTemporaryDir dir;
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<ScriptedHelper> helper = std::make_shared<ScriptedHelper>();
    // Unset means that the tools needed for a tunnel are there.
    std::optional<QString> unavailable;
    // Unset means that the interface does not exist; zero counters mean that it exists and has
    // carried nothing.
    std::optional<VpnTransferStats> counters = VpnTransferStats{};
    std::shared_ptr<LinuxWireGuardService> tunnel;

    TunnelFixture() {
        // An empty file is enough for the service to find a helper by name, because ScriptedHelper
        // answers in its place and nothing is executed.
        QFile file(dir.filePath(helperFileName));
        file.open(QIODevice::WriteOnly);
        LinuxWireGuardService::Options options;
        options.runner = helper;
        options.helperDirectory = dir.path();
        options.dataDirectory = dir.filePath(QStringLiteral("data"));
        options.clock = clock;
        options.identity = []() -> QCoro::Task<LocalDeviceIdentity> { co_return LocalDeviceIdentity{QString(), kPrivate}; };
        options.unavailableReason = [this] { return unavailable; };
        options.interfaceCounters = [this] { return counters; };
        tunnel = std::make_shared<LinuxWireGuardService>(options);
    }
    // Uses the same virtual clock as the tunnel, so handshake times built from it can be compared
    // with the moment of the connect.
    qint64 nowSecs() const { return clock->now().toSecsSinceEpoch(); }
    // The config has to be applied first, since connect() refuses to run without one.
    void connect() {
        await(tunnel->applyConfig(sessionConfig()));
        await(tunnel->connect());
    }
    // Runs `task` to the end, moving virtual time on while it waits.
    template <typename T> T finish(QCoro::Task<T> task) {
        TaskProbe<T> probe(std::move(task));
        // The loop is bounded at 1000 steps of 50 ms, or 50 s of virtual time, well above the
        // waits of up to 5 s used here. Ready events are handled before the clock moves, and a
        // task that has finished moves it no further, which keeps the elapsed times exact to a
        // step.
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
    // The whole file is compared, so an extra line, a changed order or a missing blank line fails
    // as well.
    EXPECT_EQ(QString::fromUtf8(file.readAll()),
              QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 100.64.0.9/32\nDNS = 100.64.0.1\n\n[Peer]\n"
                             "PublicKey = %2\nEndpoint = 203.0.113.7:51820\nAllowedIPs = 100.64.0.0/10\nPersistentKeepalive = 25\n")
                  .arg(kPrivate, QString::fromStdString(kPeer)));
    // Masks out the read and write bits of the owner and the current user. Whatever is left would
    // be access for the group or others, or an execute bit, and the file holds the private key.
    EXPECT_EQ(file.permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser), 0);
    ASSERT_EQ(helper->runs.size(), 1u);
    // The helper is given the path of the config and not its content, so the key does not appear
    // among the arguments.
    EXPECT_EQ(helper->runs[0], (QStringList{dir.filePath(helperFileName), QStringLiteral("client-up"), QStringLiteral("--config"),
                                            tunnel->configFilePath(), QStringLiteral("--vpn-if"), QStringLiteral("TarnvaleClient"),
                                            QStringLiteral("--wait-handshake-ms"), QStringLiteral("1500")}));
    EXPECT_EQ(await(tunnel->getStatus()), VpnStatus::connected);
    // The status follows the interface counters, so losing them is noticed without a helper run.
    counters.reset();
    EXPECT_EQ(await(tunnel->getStatus()), VpnStatus::disconnected) << "the interface is gone";

    // Down goes through the second name, and our copy of the key goes with the tunnel.
    QFile::link(dir.filePath(helperFileName), dir.filePath(clientHelperFileName));
    // Emptied so that entry 0 below is the teardown and not the earlier client-up.
    helper->runs.clear();
    await(tunnel->disconnect());
    EXPECT_EQ(helper->runs[0].value(0), dir.filePath(clientHelperFileName));
    EXPECT_EQ(helper->commands(), QStringList{QStringLiteral("client-down")});
    EXPECT_FALSE(QFile::exists(tunnel->configFilePath()));
}

TEST_F(TunnelFixture, ValuesOutsideTheirSyntaxRefuseTheConfigBeforeAnyFileIsWritten) {
    // Each case spoils one field and names the words expected in the error. The config file is
    // made of lines, so a newline inside a value would start a setting of its own, such as a
    // PostUp command. An address without a prefix length, a string in place of a list, a number
    // given as a string and a missing peer are refused too, and one bad entry refuses its whole
    // list.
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
        // Checked after each refusal, as a file left by one case would otherwise go unnoticed
        // until the end.
        EXPECT_FALSE(QFile::exists(tunnel->configFilePath()));
    }
    // And a connect without a config runs nothing.
    EXPECT_EQ(errorOf<WireGuardUnavailableException>(tunnel->connect()), "No tunnel configuration was applied.");
    EXPECT_TRUE(helper->runs.empty());
}

// An exit session routes all IPv4 into the tunnel; IPv6 would leave by the local line beside
// it unless the tunnel takes it too.
TEST(ClientConfig, AFullIpv4TunnelAlsoTakesIpv6WhereTheMachineHasIt) {
    struct Case {
        std::vector<std::string> allowed;
        bool hasIpv6;
        const char *line;
    };
    const std::vector<Case> cases = {
        {{"0.0.0.0/0"}, true, "AllowedIPs = 0.0.0.0/0, ::/0\n"},
        {{"0.0.0.0/0"}, false, "AllowedIPs = 0.0.0.0/0\n"},
        {{"0.0.0.0/0", "2001:db8::/32"}, true, "AllowedIPs = 0.0.0.0/0, 2001:db8::/32\n"},
        {{"100.64.0.0/10"}, true, "AllowedIPs = 100.64.0.0/10\n"},
    };
    for (const auto &c : cases) {
        OrderedJson config = sessionConfig();
        config["peer"]["allowed_ips"] = c.allowed;
        // The expected text ends in a newline, so it matches the complete line. Without that, the
        // second case would also accept a line that goes on with ::/0.
        EXPECT_TRUE(buildClientConfig(config, kPrivate, c.hasIpv6).contains(QString::fromUtf8(c.line))) << c.line;
    }
}

TEST(ClientConfig, AFailedClientUpSaysWhatFailedInWords) {
    const QString relay = QStringLiteral("relay-eu1.example.net:51820");
    // A name that did not resolve is reported with the host of the endpoint, without its port. For
    // other wg-quick failures the lines marked [#], which echo the commands it ran, are left out
    // and the remaining message is kept; if nothing remains, a general sentence stands alone. An
    // error that did not come from wg-quick passes through unchanged.
    const std::vector<std::pair<QString, QString>> cases = {
        {QStringLiteral("wg-quick failed: exit status 1 ([#] ip link add TarnvaleClient type wireguard\n"
                        "Name or service not known: `relay-eu1.example.net:51820'\nConfiguration parsing error\n"
                        "[#] ip link delete dev TarnvaleClient)"),
         QStringLiteral("Could not reach the VPN server relay-eu1.example.net: its name did not resolve. Check this "
                        "machine's network connection and DNS, then connect again.")},
        {QStringLiteral("wg-quick failed: exit status 1 ([#] ip link add TarnvaleClient type wireguard\n"
                        "RTNETLINK answers: Operation not supported\n[#] ip link delete dev TarnvaleClient)"),
         QStringLiteral("The tunnel could not be started: RTNETLINK answers: Operation not supported")},
        {QStringLiteral("wg-quick failed: exit status 1 ([#] ip link delete dev TarnvaleClient)"),
         QStringLiteral("The tunnel could not be started.")},
        {QStringLiteral("refusing to replace interface \"TarnvaleClient\": not a WireGuard interface"),
         QStringLiteral("refusing to replace interface \"TarnvaleClient\": not a WireGuard interface")},
    };
    for (const auto &[error, words] : cases) {
        EXPECT_EQ(clientUpFailureInWords(error, relay), words);
    }
}

TEST(ClientConfig, TheKernelsCountersOfOneInterface) {
    // The result is optional, so this checks that the loopback interface is found and not what its
    // counters say.
    EXPECT_TRUE(kernelInterfaceCounters(QStringLiteral("lo")));
    EXPECT_FALSE(kernelInterfaceCounters(QStringLiteral("l"))) << "a prefix of a name is another name";
    EXPECT_FALSE(kernelInterfaceCounters(QStringLiteral("TarnvaleNoSuch")));
}

TEST_F(TunnelFixture, ConnectFailsWithWhatToInstallOrTheHelpersOwnError) {
    await(tunnel->applyConfig(sessionConfig()));
    // The reason is looked at before the helper is started, so the user is told what to install
    // without an administrator prompt.
    unavailable = QStringLiteral("WireGuard tools are not installed.");
    EXPECT_EQ(errorOf<WireGuardUnavailableException>(tunnel->connect()), unavailable->toStdString());
    EXPECT_TRUE(helper->runs.empty());

    unavailable.reset();
    // The helper's error output mixes its timestamped log with the actual error, and just the
    // latter is passed on.
    helper->reply = [](const QString &) {
        ProgramOutcome outcome;
        outcome.exitCode = 1;
        outcome.standardError = QStringLiteral("2026/01/01 12:00:00 tarnvale-helper: run: wg-quick up x\n"
                                               "refusing to replace interface \"TarnvaleClient\": not a WireGuard interface\n");
        return outcome;
    };
    EXPECT_EQ(errorOf<WireGuardUnavailableException>(tunnel->connect()),
              "refusing to replace interface \"TarnvaleClient\": not a WireGuard interface");
    // The counters still say that an interface exists, but a failed connect must not be reported
    // as connected on that ground.
    EXPECT_EQ(await(tunnel->getStatus()), VpnStatus::disconnected);
}

TEST_F(TunnelFixture, TheHandshakeMustBeNewerThanTheConnect) {
    connect();
    const qint64 started = nowSecs();
    // An old handshake (a tunnel left over) does not count; a new one does, seen by polling.
    helper->reply = [&](const QString &) {
        // For the first 2 s the helper reports a handshake from a minute before the connect, and
        // after that a current one. Returning true before 2 s would mean that the old one was
        // accepted.
        return statusJson(true, clock->monotonic() < 2s ? started - 60 : nowSecs());
    };
    EXPECT_TRUE(finish(tunnel->waitForHandshake(5s)));
    EXPECT_GE(clock->monotonic(), 2s);

    helper->reply = [&](const QString &) { return statusJson(true, 0); };
    const Millis before = clock->monotonic();
    helper->runs.clear();
    EXPECT_FALSE(finish(tunnel->waitForHandshake(3s)));
    EXPECT_GE(clock->monotonic() - before, 3s);
    // The last poll may begin just before the limit, so the wait can overrun by one slow interval.
    // The limit on runs below follows from the same pacing: 10 looks in the first half second, 5
    // in the remaining 2.5 s, and 2 to spare.
    EXPECT_LE(clock->monotonic() - before, 3s + LinuxWireGuardService::slowHandshakePoll);
    // Quick looks for half a second, then one every half second: each is a privileged run.
    EXPECT_LE(helper->runs.size(), 10u + 5u + 2u);

    helper->reply = [&](const QString &) { return statusJson(false, 0); };
    EXPECT_FALSE(finish(tunnel->waitForHandshake(3s))) << "the interface went away";
}

TEST_F(TunnelFixture, AHandshakeThatClientUpReportedNeedsNoStatusRun) {
    // client-status prints nothing here, so the wait can succeed only by using what client-up
    // reported.
    helper->reply = [&](const QString &command) {
        return command == QStringLiteral("client-up") ? statusJson(true, nowSecs()) : ProgramOutcome{};
    };
    connect();
    EXPECT_TRUE(finish(tunnel->waitForHandshake(5s)));
    EXPECT_EQ(helper->commands(), QStringList{QStringLiteral("client-up")});

    // Up saw none yet (or printed nothing): the wait polls the helper as before.
    for (const ProgramOutcome &atUp : {statusJson(true, 0), ProgramOutcome{}}) {
        helper->runs.clear();
        helper->reply = [&](const QString &command) {
            return command == QStringLiteral("client-up") ? atUp : statusJson(true, nowSecs());
        };
        connect();
        EXPECT_TRUE(finish(tunnel->waitForHandshake(5s)));
        // A single status run is enough, because its first answer already holds a current
        // handshake.
        EXPECT_EQ(helper->commands(), (QStringList{QStringLiteral("client-up"), QStringLiteral("client-status")}));
    }
}

// The poll reads the kernel's counters; the helper is asked only when packets go out and nothing
// comes back, at most once a minute, and only then does the handshake's age end the tunnel.
TEST_F(TunnelFixture, ThePollAsksTheHelperOnlyWhenSendingGetsNoAnswer) {
    connect();
    helper->runs.clear();
    qint64 handshake = 0;
    // `handshake` is captured by reference, so assigning it later changes what the helper reports.
    helper->reply = [&](const QString &) { return statusJson(true, handshake); };
    // Download comes first in the struct, then upload; the values differ so that a swap would
    // show.
    counters = VpnTransferStats{4096, 1024};
    EXPECT_EQ(await(tunnel->getStatus()), VpnStatus::connected);
    const auto stats = await(tunnel->getTransferStats());
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->downloadBytes, 4096);
    EXPECT_EQ(stats->uploadBytes, 1024);

    // Quiet for an hour (no keepalive, no traffic, no handshake): healthy, and no helper run.
    for (int tick = 0; tick < 1200; ++tick) {
        // 1200 polls of 3 s make the hour. The helper would report no handshake at all if it were
        // asked, so staying connected also shows that its answer was not consulted.
        clock->advance(3s);
        ASSERT_EQ(await(tunnel->getStatus()), VpnStatus::connected) << tick;
    }
    // Traffic both ways for ten minutes: healthy without asking either.
    for (int tick = 0; tick < 200; ++tick) {
        clock->advance(3s);
        // Received bytes rise together with the sent ones, which is the sign of an answering peer
        // that makes a helper run unnecessary.
        counters->downloadBytes += 100;
        counters->uploadBytes += 100;
        ASSERT_EQ(await(tunnel->getStatus()), VpnStatus::connected) << tick;
    }
    EXPECT_TRUE(helper->runs.empty());

    // Sending with nothing back: the helper is asked, at most once a minute; once the last
    // handshake is more than 180 s old the tunnel is dead.
    handshake = nowSecs();
    const Millis sendingFrom = clock->monotonic();
    // The 600 s limit ends the loop if the tunnel is never declared dead, and the upper bound on
    // `deadAfter` then fails.
    while (await(tunnel->getStatus()) == VpnStatus::connected && clock->monotonic() - sendingFrom < 600s) {
        clock->advance(3s);
        counters->uploadBytes += 148;
    }
    const Millis deadAfter = clock->monotonic() - sendingFrom;
    EXPECT_GT(deadAfter, 180s);
    // A check made just before the handshake turns 180 s old still finds it good. The next comes
    // one check interval later and may have to wait for the following 3 s poll, which gives this
    // upper bound.
    EXPECT_LE(deadAfter, 180s + LinuxWireGuardService::helperCheckInterval + 3s);
    const qsizetype asked = helper->commands().count(QStringLiteral("client-status"));
    EXPECT_GE(asked, 2);
    // One run per full interval, plus one because the first does not have to wait for an interval
    // to pass.
    EXPECT_LE(asked, deadAfter / LinuxWireGuardService::helperCheckInterval + 1);
    // A dead tunnel reports no transfer figures, although the interface counters can still be
    // read.
    EXPECT_FALSE(await(tunnel->getTransferStats()));

    // An interface that is gone is a drop at once, and so is one the helper reports gone.
    counters.reset();
    connect();
    EXPECT_EQ(await(tunnel->getStatus()), VpnStatus::disconnected);
    // client-up succeeds without output, while a later status query says that the interface does
    // not exist.
    helper->reply = [](const QString &command) {
        return command == QStringLiteral("client-up") ? ProgramOutcome{} : statusJson(false, 0);
    };
    counters = VpnTransferStats{10, 10};
    connect();
    // The first poll after a connect finds no unanswered sending yet, so the helper's answer has
    // no effect so far.
    EXPECT_EQ(await(tunnel->getStatus()), VpnStatus::connected);
    // Bytes sent with none received, seen after 31 s, are what make this poll ask the helper. Its
    // answer then outweighs the counters, which are still readable.
    counters->uploadBytes += 100;
    clock->advance(31s);
    EXPECT_EQ(await(tunnel->getStatus()), VpnStatus::disconnected);
}

// A status read that fails or cannot be read tells nothing about the tunnel: it stays up, and
// the next poll that needs the helper asks again (not a minute later); an answer that then
// shows the tunnel dead is a drop.
TEST_F(TunnelFixture, AFailedStatusReadIsNoDrop) {
    // These are the ways an answer can be unusable: fields missing, no JSON at all, a negative
    // handshake, a failing exit code, and a helper that did not start, which is the case whose
    // first member is false.
    const std::vector<std::pair<const char *, ProgramOutcome>> failures = {
        {"exists only", ProgramOutcome{true, 0, QStringLiteral("{\"exists\":true}"), {}, {}}},
        {"not json", ProgramOutcome{true, 0, QStringLiteral("not json"), {}, {}}},
        {"negative", ProgramOutcome{true, 0, QStringLiteral(R"({"exists":true,"latest_handshake":-1,"rx_bytes":0,"tx_bytes":0})"), {}, {}}},
        {"helper failed", ProgramOutcome{true, 1, {}, QStringLiteral("Error: client-status failed"), {}}},
        {"helper did not start", ProgramOutcome{false, -1, {}, {}, QStringLiteral("No such file or directory")}},
    };
    for (const auto &[name, failure] : failures) {
        // While this holds a value the helper keeps failing in that way. Once it is reset, the
        // helper reports a handshake one second after the epoch, far too old for a live tunnel.
        std::optional<ProgramOutcome> answer = failure;
        helper->reply = [&](const QString &command) {
            return command == QStringLiteral("client-up") ? ProgramOutcome{} : answer.value_or(statusJson(true, 1));
        };
        counters = VpnTransferStats{10, 10};
        // Connecting again gives each case a running tunnel, since the case before ended with a
        // dead one.
        connect();
        helper->runs.clear();
        EXPECT_EQ(await(tunnel->getStatus()), VpnStatus::connected) << name;
        counters->uploadBytes += 100;
        clock->advance(31s);
        EXPECT_EQ(await(tunnel->getStatus()), VpnStatus::connected) << name << ": a failed read is no drop";
        // One run in total shows that the first poll, before anything was sent, did not ask the
        // helper.
        EXPECT_EQ(helper->commands(), QStringList{QStringLiteral("client-status")}) << name;
        // Just 3 s pass and no further bytes are sent. The failed read must therefore not count as
        // the check that starts a new waiting period.
        clock->advance(3s);
        EXPECT_EQ(await(tunnel->getStatus()), VpnStatus::connected) << name;
        EXPECT_EQ(helper->commands().size(), 2) << name << ": asked again at the next poll";
        // Readable again, and the handshake is older than 180 s: the tunnel is dead.
        answer.reset();
        clock->advance(180s);
        counters->uploadBytes += 100;
        EXPECT_EQ(await(tunnel->getStatus()), VpnStatus::disconnected) << name;
    }
}

// The private-key config goes whatever the helper answers; at start only a tunnel that was left
// behind costs a helper run.
TEST_F(TunnelFixture, TheKeyFileGoesEvenWhenTheTeardownFailsAndLeftoversAreTakenDown) {
    connect();
    // pkexec exits with 126 when its authentication dialog is dismissed. That is told apart from
    // other failures and raised as AuthorizationDeclined.
    helper->reply = [](const QString &command) {
        return command == QStringLiteral("client-down")
                   ? ProgramOutcome{true, 126, {}, QStringLiteral("Error executing command as another user: Request dismissed"), {}}
                   : ProgramOutcome{};
    };
    EXPECT_EQ(errorOf<AuthorizationDeclined>(tunnel->disconnect()),
              "The administrator prompt was cancelled or refused, so nothing was changed.")
        << "a failed teardown is no success";
    // The private key must not stay on disk because a prompt was refused, so the file is gone
    // although disconnect() threw.
    EXPECT_FALSE(QFile::exists(tunnel->configFilePath()));

    helper->runs.clear();
    // The config file is what marks a tunnel as left behind. With the file gone, starting the app
    // costs no administrator prompt.
    await(tunnel->removeLeftovers());
    EXPECT_TRUE(helper->runs.empty()) << "nothing left: no helper run";
    // Applying without connecting leaves just the file, the same trace that a crash leaves.
    await(tunnel->applyConfig(sessionConfig())); // a config file left by a crash
    helper->reply = [](const QString &) { return ProgramOutcome{}; };
    await(tunnel->removeLeftovers());
    EXPECT_EQ(helper->commands(), QStringList{QStringLiteral("client-down")});
    EXPECT_FALSE(QFile::exists(tunnel->configFilePath()));
}
