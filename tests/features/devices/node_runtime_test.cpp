// The node runtime: session config records, the Linux service with a recording launcher, and
// the controller over the dev backend.
#include "core/api/api_path.h"
#include "core/errors.h"
#include "core/net/wireguard_syntax.h"
#include "features/devices/models/device_session_config.h"
#include "features/devices/providers/exit_node_runtime_controller.h"
#include "features/devices/services/linux_exit_node_runtime_service.h"
#include "core/async/detached.h"
#include "core/logging/categories.h"
#include "support/auth_scope.h"
#include "support/qt_printers.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

using namespace tarnvale;
using namespace std::chrono_literals;
using tarnvale::testing::await;
using tarnvale::testing::AuthScope;
using tarnvale::testing::TaskProbe;
using Json = json::Json;

namespace {

// Values in the form of a WireGuard key: 44 base64 characters ending in one "=". Tests cut them to
// 43 characters to get a key that is almost right.
const QString relayKey = QStringLiteral("cmVsYXlyZWxheXJlbGF5cmVsYXlyZWxheXJlbGF5cmU=");
const QString peerKey = QStringLiteral("cGVlcnBlZXJwZWVycGVlcnBlZXJwZWVycGVlcnBlZXI=");
const QString exitKey = QStringLiteral("ZXhpdGV4aXRleGl0ZXhpdGV4aXRleGl0ZXhpdGV4aXQ=");
const QString privateKey = QStringLiteral("cHAxtpP5DLJplMPuwXWntan4SGXxmAEjjvV3CXCafQR=");

// Leaves the keepalive at the record's default, which shows up as 25 in the expected config texts.
DeviceWGPeer peer(const QString &key, QStringList allowed, const QString &mode = QStringLiteral("peer")) {
    DeviceWGPeer p;
    p.publicKey = key;
    p.allowedIps = std::move(allowed);
    p.mode = mode;
    return p;
}

// Starts without a relay. With no peers either, the result is the config that makes the service
// stop the node instead of syncing it.
DeviceSessionConfigResponse config(QList<DeviceWGPeer> peers, bool relay = false) {
    DeviceSessionConfigResponse c;
    c.interface.address = {QStringLiteral("100.64.0.7/32")};
    if (relay) {
        c.interface.relayEndpoint = QStringLiteral("relay.example.net:51820");
        c.interface.relayPublicKey = relayKey;
    }
    c.peers = std::move(peers);
    return c;
}

} // namespace

TEST(SessionConfigRecords, ReadWithDefaultsAndRefuseMalformedRecords) {
    const auto read = [](const char *text) { return DeviceSessionConfigResponse::fromJson(Json::parse(text)); };
    const auto c = read(R"({"interface": {"address": ["100.64.0.7/32"]}, "peers": null})");
    // An absent port falls back to 51820, and "peers": null reads like an empty list, whereas an
    // object in its place is refused further down.
    EXPECT_EQ(c.interface.listenPort, 51820);
    EXPECT_FALSE(c.interface.hasRelay());
    EXPECT_TRUE(c.peers.isEmpty());

    // A relay takes both its endpoint and its key. The peer leaves out its keepalive and mode to
    // show their defaults, and its null session id is accepted.
    const auto p = read(R"({"interface": {"relay_endpoint": "r:1", "relay_public_key": "k", "listen_port": 51999},
                            "peers": [{"public_key": "a", "allowed_ips": ["100.64.0.9/32"], "session_id": null}]})");
    EXPECT_TRUE(p.interface.hasRelay());
    EXPECT_EQ(p.interface.listenPort, 51999);
    ASSERT_EQ(p.peers.size(), 1);
    EXPECT_EQ(p.peers[0].persistentKeepalive, 25);
    EXPECT_EQ(p.peers[0].mode, QStringLiteral("peer"));

    // One defect per row: the interface is missing or not an object, a number comes as text, a
    // list is an object or a bare string, or an entry has the wrong type. Numbers are not
    // converted from strings, so "51820" is refused although it would parse.
    const char *bad[] = {
        R"({"peers": []})",
        R"({"interface": null})",
        R"({"interface": []})",
        R"({"interface": {"listen_port": "51820"}})",
        R"({"interface": {}, "peers": {}})",
        R"({"interface": {}, "peers": [{"allowed_ips": "100.64.0.9/32"}]})",
        R"({"interface": {}, "node_peers": [{"mode": 3}]})",
        R"({"interface": {}, "peers": [{"dns_entries": [1]}]})",
        R"({"interface": {}, "helper_interface": {"address": "x"}})",
        R"({"interface": {"exit_listen_port": "1"}})",
    };
    for (const char *text : bad) {
        EXPECT_THROW(read(text), json::FormatError) << text;
    }
    // A helper interface that is not an object is ignored.
    EXPECT_NO_THROW(read(R"({"interface": {}, "helper_interface": "none"})"));
}

TEST(NodeConfigText, IsExactAndRefusesValuesThatBreakTheirLine) {
    // The first peer has two addresses, to show how they are joined; the second has none, and
    // still gets its AllowedIPs line with nothing after it.
    auto c = config({peer(peerKey, {QStringLiteral("100.64.0.9/32"), QStringLiteral("fd00::9/128")}),
                     peer(exitKey, {}, QStringLiteral("exit"))},
                    true);
    // Differs from the default of 25, so the text proves that a peer's own keepalive is written.
    c.peers[1].persistentKeepalive = 10;
    EXPECT_EQ(buildNodeConfig(c.interface, c.peers, privateKey),
              QStringLiteral("[Interface]\nPrivateKey = ") + privateKey + QStringLiteral("\nAddress = 100.64.0.7/32\nListenPort = 51820\n"
                             "\n[Peer]\nPublicKey = ") +
                  relayKey +
                  QStringLiteral("\nEndpoint = relay.example.net:51820\nAllowedIPs = 100.64.0.0/10\nPersistentKeepalive = 25\n"
                                 "\n[Peer]\nPublicKey = ") +
                  peerKey +
                  QStringLiteral("\nAllowedIPs = 100.64.0.9/32, fd00::9/128\nPersistentKeepalive = 25\n"
                                 "\n[Peer]\nPublicKey = ") +
                  exitKey + QStringLiteral("\nAllowedIPs = \nPersistentKeepalive = 10\n"));

    // With its line break this value would become a line of its own in the file, and wg-quick runs
    // what a PostUp line says as root.
    const QString injected = QStringLiteral("100.64.0.9/32\nPostUp = touch /tmp/x");
    // Every change spoils a single value of a config that was just shown to build, so the refusal
    // can come from that value alone. Among them are a prefix of 33 where IPv4 ends at 32, a key
    // of 43 characters, two addresses in one list entry and a port above 65535.
    for (auto change : std::vector<std::function<void(DeviceSessionConfigResponse &)>>{
             [&](auto &x) { x.peers[0].allowedIps = {injected}; },
             [&](auto &x) { x.peers[0].publicKey = peerKey + QStringLiteral("\r"); },
             [&](auto &x) { x.interface.address = {injected}; },
             [&](auto &x) { x.interface.relayEndpoint = QStringLiteral("r:1\n[Peer]"); },
             // Stray characters without a line break are outside the syntax too.
             [&](auto &x) { x.peers[0].allowedIps = {QStringLiteral("100.64.0.9/32 # note")}; },
             [&](auto &x) { x.peers[0].allowedIps = {QStringLiteral("100.64.0.9")}; },
             [&](auto &x) { x.peers[0].allowedIps = {QStringLiteral("100.64.0.9/33")}; },
             [&](auto &x) { x.peers[0].publicKey = QStringLiteral("not a key"); },
             [&](auto &x) { x.peers[0].publicKey = peerKey.left(43); },
             [&](auto &x) { x.interface.address = {QStringLiteral("100.64.0.7/32, 10.0.0.1/8")}; },
             [&](auto &x) { x.interface.relayEndpoint = QStringLiteral("relay.example.net"); },
             [&](auto &x) { x.interface.relayEndpoint = QStringLiteral("relay example:51820"); },
             [&](auto &x) { x.interface.relayEndpoint = QStringLiteral("relay.example.net:70000"); },
         }) {
        // Works on a copy, so that one change does not leak into the next case.
        auto broken = c;
        change(broken);
        EXPECT_THROW(buildNodeConfig(broken.interface, broken.peers, privateKey), WireGuardUnavailableException);
    }
}

// The ports and keepalives the backend sends go into the root-applied file only inside their range.
TEST(NodeConfigText, RefusesPortsAndKeepalivesOutsideTheirRange) {
    // Port and keepalive are 64-bit here, as in the records, so that a number too large for 32
    // bits reaches the range check whole.
    struct Case {
        qint64 port;
        qint64 keepalive;
        const char *refused; // the field named in the refusal, or none
    };
    // Both ends of each range and their neighbours: ports run from 1 to 65535, keepalives from 0
    // to 65535. A keepalive of 0 is valid while a port of 0 is not.
    const std::vector<Case> cases = {
        {1, 0, nullptr},
        {65535, 65535, nullptr},
        {-1, 25, "listen port"},
        {0, 25, "listen port"},
        {65536, 25, "listen port"},
        {99999999999, 25, "listen port"},
        {51820, -1, "peer keepalive"},
        {51820, 65536, "peer keepalive"},
        {51820, 99999999999, "peer keepalive"},
    };
    for (const auto &c : cases) {
        auto x = config({peer(peerKey, {QStringLiteral("100.64.0.9/32")})});
        x.interface.listenPort = c.port;
        x.peers[0].persistentKeepalive = c.keepalive;
        const std::string row = std::to_string(c.port) + " / " + std::to_string(c.keepalive);
        // One loop serves both outcomes. If the text is built, the row must name no refused field
        // and both numbers must appear unchanged; if it throws, the row must name one, and the
        // message must name the same.
        try {
            const QString text = buildNodeConfig(x.interface, x.peers, privateKey);
            EXPECT_EQ(c.refused, nullptr) << row;
            EXPECT_TRUE(text.contains(QStringLiteral("\nListenPort = %1\n").arg(c.port))) << row;
            EXPECT_TRUE(text.contains(QStringLiteral("\nPersistentKeepalive = %1\n").arg(c.keepalive))) << row;
        } catch (const WireGuardUnavailableException &e) {
            ASSERT_NE(c.refused, nullptr) << row;
            EXPECT_EQ(e.message(), QStringLiteral("Session config has an invalid %1.").arg(QLatin1String(c.refused))) << row;
        }
    }
}

TEST(WireGuardSyntax, EachKindOfValue) {
    // Both address families are accepted, down to a prefix of 0, which stands for every address.
    for (const char *good : {"100.64.0.7/32", "10.0.0.0/8", "fd00::9/128", "::/0", "0.0.0.0/0"}) {
        EXPECT_TRUE(wg::isAddressWithPrefix(QString::fromLatin1(good))) << good;
    }
    // The prefix is required, has no leading zero ("033") and ends at 32 for IPv4 and 128 for
    // IPv6. Spaces or a line break at either end are refused rather than trimmed, and a host name
    // is no address.
    for (const char *bad : {"100.64.0.7", "100.64.0.7/", "100.64.0.7/033", "1.2.3.4/8/8", "fd00::9/129", "300.1.1.1/8",
                            " 10.0.0.0/8", "10.0.0.0/8\n", "host/8"}) {
        EXPECT_FALSE(wg::isAddressWithPrefix(QString::fromLatin1(bad))) << bad;
    }
    // An IPv6 endpoint needs its brackets: without them, as in "2001:db8::1:51820" below, nothing
    // tells where the address ends and the port begins.
    for (const char *good : {"relay.example.net:51820", "192.0.2.1:1", "[2001:db8::1]:51820"}) {
        EXPECT_TRUE(wg::isEndpoint(QString::fromLatin1(good))) << good;
    }
    for (const char *bad : {"relay.example.net", ":51820", "relay.example.net:0", "2001:db8::1:51820", "a b:1", "-x.net:1"}) {
        EXPECT_FALSE(wg::isEndpoint(QString::fromLatin1(bad))) << bad;
    }
    EXPECT_TRUE(wg::isKey(peerKey));
    // Still 44 characters long, so the check has to look at the characters and not just at the
    // length.
    EXPECT_FALSE(wg::isKey(peerKey.left(43) + u'!'));
    // A DNS entry may be a server's address or a search domain, as wg-quick allows both.
    EXPECT_TRUE(wg::isDnsEntry(QStringLiteral("1.1.1.1")));
    EXPECT_TRUE(wg::isDnsEntry(QStringLiteral("home.arpa")));
    EXPECT_FALSE(wg::isDnsEntry(QStringLiteral("1.1.1.1\nPostUp = x")));
}

TEST(NodeRuntimeRules, ExitRangeAndDataDirectory) {
    const QString one = QStringLiteral("100.64.0.9/32");
    struct RangeCase {
        QList<DeviceWGPeer> peers;
        std::optional<QString> range;
    };
    const std::vector<RangeCase> ranges = {
        {{}, std::nullopt},
        {{peer(peerKey, {one})}, std::nullopt},
        {{peer(exitKey, {one, QStringLiteral("100.64.0.10/32")}, QStringLiteral("exit"))}, one},
        {{peer(exitKey, {}, QStringLiteral("exit"))}, QStringLiteral("100.64.0.0/10")},
        {{peer(exitKey, {one}, QStringLiteral("exit")), peer(peerKey, {QStringLiteral("100.64.0.3/32")}, QStringLiteral("exit"))},
         QStringLiteral("100.64.0.0/10")},
    };
    for (const auto &c : ranges) {
        EXPECT_EQ(resolveExitClientCidr(c.peers), c.range);
    }

    struct PathCase {
        const char *xdg;
        const char *home;
        QString path;
    };
    // An empty XDG_DATA_HOME counts as unset, so it falls back to .local/share under HOME. With
    // HOME empty as well, the temporary directory is left.
    const std::vector<PathCase> paths = {
        {"/data", "/home/ana", QStringLiteral("/data")},
        {"", "/home/ana", QStringLiteral("/home/ana/.local/share")},
        {nullptr, "/home/ana", QStringLiteral("/home/ana/.local/share")},
        {"", "", QDir::tempPath()},
    };
    for (const auto &c : paths) {
        // Starts empty, so the variables of the machine that runs the test play no part.
        QProcessEnvironment env;
        if (c.xdg) {
            env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromLatin1(c.xdg));
        }
        env.insert(QStringLiteral("HOME"), QString::fromLatin1(c.home));
        EXPECT_EQ(linuxDataPath(env), c.path);
    }
}

namespace {

// Records every program run; answers `id -u` and `which` as the test sets them up.
struct RecordingRunner : ProgramRunner {
    // An ordinary user's id, which makes the service look for a launcher; tests set it to "0" to
    // be root.
    QString uid = QStringLiteral("1000");
    QStringList onPath{QStringLiteral("pkexec"), QStringLiteral("sudo")};
    // Left empty, a helper run gets a default outcome, which the service takes for success.
    std::function<ProgramOutcome(const QString &, const QStringList &)> helperReply;
    std::vector<QStringList> helperRuns; // launcher and arguments of each helper run

    // Anything but `id` and `which` is taken for a helper run, started through a launcher or
    // directly. Nothing is really executed, so neither root nor pkexec is needed.
    QCoro::Task<ProgramOutcome> run(QString program, QStringList arguments) override {
        ProgramOutcome outcome;
        if (program == QStringLiteral("id")) {
            // The line break is there as in the real program's output, so the service has to trim
            // it before comparing.
            outcome.standardOutput = uid + u'\n';
        } else if (program == QStringLiteral("which")) {
            if (onPath.contains(arguments.value(0))) {
                outcome.standardOutput = QStringLiteral("/usr/bin/") + arguments.value(0) + u'\n';
            } else {
                outcome.exitCode = 1;
            }
        } else {
            helperRuns.push_back(QStringList{program} + arguments);
            if (helperReply) {
                outcome = helperReply(program, arguments);
            }
        }
        co_return outcome;
    }

    // The helper's command and arguments of each run, without launcher and helper path.
    [[nodiscard]] std::vector<QStringList> commands() const {
        std::vector<QStringList> out;
        for (const QStringList &run : helperRuns) {
            // Finds the first argument made up of lower-case words joined by hyphens, such as
            // "sync-node". Paths do not match because of their slashes, nor do options, which
            // begin with a hyphen; so this works with a launcher in front and without one.
            const qsizetype at = run.indexOf(QRegularExpression(QStringLiteral("^[a-z]+-[a-z-]+$")));
            out.push_back(run.mid(at));
        }
        return out;
    }
    [[nodiscard]] QStringList commandNames() const {
        QStringList names;
        for (const QStringList &command : commands()) {
            names << command.first();
        }
        return names;
    }
};

// A service on a temporary directory, with the recording runner in place of real programs. Tests
// compare the helper commands that a sync or stop adds to the runner's list, since the service is
// meant to run the helper just for what has changed.
struct ServiceFixture : ::testing::Test {
    QTemporaryDir dir;
    std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
    // Read through the callback below at the time of use, so a test can change it between syncs;
    // reset, it means that no address was found.
    std::optional<QString> physical = QStringLiteral("192.168.1.20");
    std::shared_ptr<LinuxExitNodeRuntimeService> service;
    LocalDeviceIdentity identity{QStringLiteral("pub"), privateKey};

    ServiceFixture() {
        // The directory must exist before the file can be created in it. An empty file will do as
        // the helper: the service looks for it, but the runner never starts it.
        QDir(dir.path()).mkpath(QStringLiteral("bin"));
        QFile helper(helperPath());
        helper.open(QIODevice::WriteOnly);
        service = std::make_shared<LinuxExitNodeRuntimeService>(LinuxExitNodeRuntimeService::Options{
            runner, dir.filePath(QStringLiteral("bin")), dir.filePath(QStringLiteral("data")), [this] { return physical; }});
    }
    QString helperPath() const { return dir.filePath(QStringLiteral("bin/tarnvale_linux_helper")); }
    // The fixture does not create this directory; a sync that succeeds makes it.
    QString configPath() const { return dir.filePath(QStringLiteral("data/tarnvale/TarnvaleNode.conf")); }
    void sync(const DeviceSessionConfigResponse &c, bool breakout = false) { await(service->sync(c, identity, breakout)); }
    // Takes the number of commands already seen and returns the names that came after them, so a
    // test can check one step at a time: after two commands, ranSince(2) holds what the next sync
    // added.
    QStringList ranSince(size_t from) const {
        QStringList names = runner->commandNames();
        return names.mid(qsizetype(from));
    }
};

} // namespace

TEST_F(ServiceFixture, RelayOnlyNodeComesUpOnceAndClearsOldExitServiceOnce) {
    // No peers, but a relay: that is enough for the node to come up.
    sync(config({}, true));
    QFile file(configPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(file.readAll()),
              QStringLiteral("[Interface]\nPrivateKey = ") + privateKey + QStringLiteral("\nAddress = 100.64.0.7/32\nListenPort = 51820\n\n[Peer]\n"
                             "PublicKey = ") +
                  relayKey +
                  QStringLiteral("\nEndpoint = relay.example.net:51820\nAllowedIPs = 100.64.0.0/10\nPersistentKeepalive = 25\n"));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(configPath()).constData(), &info), 0);
    // Owner-only, since the file holds the device's private key.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(runner->commands().size(), 2u);
    // The new service cannot know whether an earlier run left the exit service on, so after
    // bringing the node up it switches it off once and remembers that.
    EXPECT_EQ(runner->commands()[0], (QStringList{QStringLiteral("sync-node"), QStringLiteral("--config"), configPath(),
                                                  QStringLiteral("--vpn-if"), QStringLiteral("TarnvaleNode")}));
    EXPECT_EQ(runner->commands()[1], QStringList{QStringLiteral("disable-exit-node")});
    // The launcher runs by the full path that `which` printed, with the helper's path as its first
    // argument.
    EXPECT_EQ(runner->helperRuns[0].first(), QStringLiteral("/usr/bin/pkexec"));
    EXPECT_EQ(runner->helperRuns[0][1], helperPath());

    for (int i = 0; i < 3; ++i) {
        sync(config({}, true));
    }
    EXPECT_EQ(runner->helperRuns.size(), 2u) << "unchanged syncs run no helper";
}

// A config with a value outside its syntax writes no file and runs no helper; a config file that
// something left readable by others is owner-only again after the next sync.
TEST_F(ServiceFixture, BadValuesWriteNothingAndAWideFileIsNarrowed) {
    auto bad = config({peer(peerKey, {QStringLiteral("100.64.0.3/32\nPostUp = id")})});
    // The refusal comes while the text is being built, before the file and before the helper,
    // which is why neither leaves a trace.
    EXPECT_THROW(await(service->sync(bad, identity, false)), WireGuardUnavailableException);
    EXPECT_FALSE(QFile::exists(configPath()));
    EXPECT_TRUE(runner->commands().empty());
    // Numbers as the backend sends them.
    const std::vector<std::pair<const char *, const char *>> numbers = {{"-1", "25"}, {"51820", "99999999999"}};
    for (const auto &[port, keepalive] : numbers) {
        // Goes the whole way from JSON. Reading the record accepts these numbers, since they have
        // the right type; their range is checked when the config text is built.
        const QString text = QStringLiteral(R"({"interface": {"address": ["100.64.0.7/32"], "listen_port": %1},
            "peers": [{"public_key": "%2", "allowed_ips": ["100.64.0.3/32"], "persistent_keepalive": %3}]})")
                                 .arg(QLatin1String(port), peerKey, QLatin1String(keepalive));
        const auto fromBackend = DeviceSessionConfigResponse::fromJson(Json::parse(text.toStdString()));
        EXPECT_THROW(await(service->sync(fromBackend, identity, false)), WireGuardUnavailableException)
            << port << " " << keepalive;
        EXPECT_FALSE(QFile::exists(configPath())) << port << " " << keepalive;
        EXPECT_TRUE(runner->commands().empty()) << port << " " << keepalive;
    }

    // The refused syncs above created no directory, so the test has to make it for the file it
    // plants.
    QDir().mkpath(QFileInfo(configPath()).absolutePath());
    QFile wide(configPath());
    ASSERT_TRUE(wide.open(QIODevice::WriteOnly));
    wide.write("old");
    wide.close();
    // An explicit chmod, because the mode of a newly created file depends on the umask of the
    // process.
    ASSERT_EQ(::chmod(QFile::encodeName(configPath()).constData(), 0644), 0);
    sync(config({}, true));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(configPath()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// An unchanged config is not written again on every sync, but a file that was removed, opened to
// others or changed since is put back as it was, with no helper run; a changed config is written.
TEST_F(ServiceFixture, TheConfigFileStaysWhatTheLastSyncWrote) {
    // A missing file reads as empty text, and as mode 0 in the lambda below, so a file that was
    // not put back fails the comparison instead of stopping the test.
    const auto readConfig = [this] {
        QFile file(configPath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    const auto modeOf = [this] {
        struct stat info {};
        return ::stat(QFile::encodeName(configPath()).constData(), &info) == 0 ? info.st_mode & 0777 : 0u;
    };
    sync(config({}, true));
    const QString written = readConfig();
    ASSERT_FALSE(written.isEmpty());
    // Three ways to disturb the file from outside. The last keeps the name and changes the
    // content, so checking that the file exists would not be enough.
    const std::vector<std::pair<const char *, std::function<void()>>> touches = {
        {"removed", [this] { QFile::remove(configPath()); }},
        {"opened to others", [this] { ::chmod(QFile::encodeName(configPath()).constData(), 0644); }},
        {"changed", [this] {
             QFile file(configPath());
             file.open(QIODevice::WriteOnly | QIODevice::Truncate);
             file.write("[Interface]\nPostUp = id\n");
         }},
    };
    // A sync before the touch starts each case from a good file, and the sync after it has to
    // repair the damage although the config itself is unchanged.
    for (const auto &[what, touch] : touches) {
        sync(config({}, true));
        touch();
        sync(config({}, true));
        EXPECT_EQ(readConfig(), written) << what;
        EXPECT_EQ(modeOf(), 0600u) << what;
    }
    // Seven syncs so far, and the two helper runs are still those of the first one: sync-node and
    // disable-exit-node.
    EXPECT_EQ(runner->helperRuns.size(), 2u) << "the same config needs no helper";

    sync(config({peer(peerKey, {QStringLiteral("100.64.0.3/32")})}, true));
    EXPECT_TRUE(readConfig().contains(peerKey));
    // The exit service was switched off by the first sync and stays remembered as off, so a
    // changed peer costs just the one command.
    EXPECT_EQ(ranSince(2), QStringList{QStringLiteral("sync-node")});
}

// Follows one service through its whole life. The numbers given to ranSince count the commands of
// the steps before, so a step added in the middle shifts the later ones.
TEST_F(ServiceFixture, ExitServiceFollowsPeersRangeAndBreakout) {
    const auto exitPeer = peer(exitKey, {QStringLiteral("100.64.0.9/32")}, QStringLiteral("exit"));
    sync(config({exitPeer}));
    sync(config({exitPeer}));
    EXPECT_EQ(ranSince(0), (QStringList{QStringLiteral("sync-node"), QStringLiteral("enable-exit-node")}));
    // A lone exit peer limits the client range to its own address, and the detected physical
    // address is handed over with it.
    EXPECT_EQ(runner->commands()[1],
              (QStringList{QStringLiteral("enable-exit-node"), QStringLiteral("--vpn-if"), QStringLiteral("TarnvaleNode"),
                           QStringLiteral("--client-cidr"), QStringLiteral("100.64.0.9/32"), QStringLiteral("--physical-ip"),
                           QStringLiteral("192.168.1.20")}));

    // Only the breakout preference changes: enable again, no sync-node.
    sync(config({exitPeer}), true);
    // The preference is an argument of enable-exit-node and not part of the config file, so the
    // file is the same and the interface is left alone.
    EXPECT_EQ(ranSince(2), QStringList{QStringLiteral("enable-exit-node")});
    EXPECT_EQ(runner->commands().back().last(), QStringLiteral("--prefer-local-exit-breakout"));

    // A second exit peer widens the range (and changes the file).
    physical.reset();
    auto second = peer(peerKey, {QStringLiteral("100.64.0.3/32")}, QStringLiteral("exit"));
    sync(config({exitPeer, second}), true);
    EXPECT_EQ(ranSince(3), (QStringList{QStringLiteral("sync-node"), QStringLiteral("enable-exit-node")}));
    EXPECT_EQ(runner->commands().back(),
              (QStringList{QStringLiteral("enable-exit-node"), QStringLiteral("--vpn-if"), QStringLiteral("TarnvaleNode"),
                           QStringLiteral("--client-cidr"), QStringLiteral("100.64.0.0/10"),
                           QStringLiteral("--prefer-local-exit-breakout")}));

    // No exit peers left: exit service off, once.
    sync(config({peer(peerKey, {QStringLiteral("100.64.0.3/32")})}));
    sync(config({peer(peerKey, {QStringLiteral("100.64.0.3/32")})}));
    EXPECT_EQ(ranSince(5), (QStringList{QStringLiteral("sync-node"), QStringLiteral("disable-exit-node")}));

    // Neither peers nor relay: stop, which tears the node down with the file it wrote.
    sync(config({}));
    // The exit service is already off, yet a stop runs its disable step again before the teardown.
    EXPECT_EQ(ranSince(7), (QStringList{QStringLiteral("disable-exit-node"), QStringLiteral("teardown-node")}));
    EXPECT_EQ(runner->commands().back(), (QStringList{QStringLiteral("teardown-node"), QStringLiteral("--config"), configPath(),
                                                      QStringLiteral("--vpn-if"), QStringLiteral("TarnvaleNode")}));
    // Already stopped: nothing more to undo, so no helper (and no admin prompt) again.
    sync(config({}));
    await(service->stop());
    // Nine in all: two for the bring-up, one for the preference, two for the second peer, two for
    // the last exit peer leaving and two for the stop.
    EXPECT_EQ(runner->helperRuns.size(), 9u);
}

TEST_F(ServiceFixture, FailuresAreRetriedAndReportTheHelpersOwnText) {
    const auto exitPeer = peer(exitKey, {QStringLiteral("100.64.0.9/32")}, QStringLiteral("exit"));
    struct Case {
        QString out;
        QString err;
        QString message;
    };
    // The helper's error output comes first, trimmed at its ends but with its inner line break
    // kept. Its standard output is used when there is no error output, and a fixed sentence when
    // both are blank.
    const std::vector<Case> cases = {
        {QStringLiteral("{}"), QStringLiteral(" log line\nerror: no such device \n"), QStringLiteral("log line\nerror: no such device")},
        {QStringLiteral(" only stdout \n"), QString(), QStringLiteral("only stdout")},
        {QString(), QStringLiteral("  \n"), QStringLiteral("Linux exit-node helper command failed.")},
    };
    for (const auto &c : cases) {
        runner->helperReply = [&](const QString &, const QStringList &) {
            // Started, but ended with exit code 1, unlike the outcome further down, whose first
            // field says that the program did not start at all.
            return ProgramOutcome{true, 1, c.out, c.err, {}};
        };
        EXPECT_EQ(tarnvale::testing::errorOf<WireGuardUnavailableException>(service->sync(config({exitPeer}), identity, false)),
                  c.message.toStdString());
    }
    // The failed sync-node was not remembered: the next sync runs it again.
    runner->helperReply = nullptr;
    // Cleared so that ranSince(0) below covers just the commands of the next sync.
    runner->helperRuns.clear();
    sync(config({exitPeer}));
    EXPECT_EQ(ranSince(0), (QStringList{QStringLiteral("sync-node"), QStringLiteral("enable-exit-node")}));

    // A failed stop is no stop: the node may still be up, so the next stop tries again, and the
    // next sync applies everything anew.
    runner->helperReply = [](const QString &, const QStringList &) { return ProgramOutcome{false, 0, {}, {}, "no"}; };
    // An ordinary helper failure during a stop is not thrown to the caller; it shows in what the
    // following stop does.
    EXPECT_NO_THROW(await(service->stop()));
    runner->helperReply = nullptr;
    runner->helperRuns.clear();
    await(service->stop());
    EXPECT_EQ(ranSince(0), (QStringList{QStringLiteral("disable-exit-node"), QStringLiteral("teardown-node")}));
    await(service->stop());
    EXPECT_EQ(runner->helperRuns.size(), 2u) << "stopped now";
    runner->helperRuns.clear();
    sync(config({exitPeer}));
    // The exit peer's config is the one applied earlier, but the stop has dropped what was
    // remembered, so both commands run again.
    EXPECT_EQ(ranSince(0), (QStringList{QStringLiteral("sync-node"), QStringLiteral("enable-exit-node")}));
}

// How the helper is started depends on the user id, the launchers found and the helper's file. The
// cases change one of these at a time on the shared runner.
TEST_F(ServiceFixture, LaunchersAndTheHelpersPlace) {
    const auto node = config({peer(peerKey, {QStringLiteral("100.64.0.3/32")})});
    // A machine's launcher is looked up once per service: each case is a service of its own.
    const auto fresh = [&] {
        // A new service has nothing remembered, so it runs sync-node even though an earlier case
        // left the same config file in the shared data directory.
        runner->helperRuns.clear();
        return std::make_shared<LinuxExitNodeRuntimeService>(LinuxExitNodeRuntimeService::Options{
            runner, dir.filePath(QStringLiteral("bin")), dir.filePath(QStringLiteral("data")), [] { return std::nullopt; }});
    };
    // Root runs the helper itself.
    runner->uid = QStringLiteral("0");
    await(fresh()->sync(node, identity, false));
    // For root the helper is the program itself, with no launcher before it.
    EXPECT_EQ(runner->helperRuns[0].first(), helperPath());

    // Without pkexec, sudo; without either, the message.
    runner->uid = QStringLiteral("1000");
    runner->onPath = {QStringLiteral("sudo")};
    // The probe keeps a failure as a result, so a missing launcher would show up as a failed
    // expectation and not as an exception out of the test.
    auto viaSudo = tarnvale::testing::TaskProbe<void>(fresh()->sync(node, identity, false));
    ASSERT_TRUE(viaSudo.wait());
    EXPECT_FALSE(viaSudo.failed());
    EXPECT_EQ(runner->helperRuns[0].mid(0, 3),
              (QStringList{QStringLiteral("/usr/bin/sudo"), helperPath(), QStringLiteral("sync-node")}));

    runner->onPath.clear();
    // With a valid config the message must come from the search for a launcher, which finds
    // neither pkexec nor sudo.
    EXPECT_EQ(tarnvale::testing::errorOf<WireGuardUnavailableException>(fresh()->sync(config({}, true), identity, false)),
              "Linux exit-node helper needs root privileges. Install pkexec or run the VPN client with sudo.");

    QFile::remove(helperPath());
    // Running as root rules out the missing launcher as the cause, which leaves the missing helper
    // file.
    runner->uid = QStringLiteral("0");
    EXPECT_EQ(tarnvale::testing::errorOf<WireGuardUnavailableException>(fresh()->sync(config({}, true), identity, false)),
              "Bundled Linux exit-node helper was not found.");
}

namespace {

// Counts syncs and stops; a sync can be held open until the test lets it finish.
struct FakeRuntime : ExitNodeRuntimeService {
    int syncs = 0;
    int stops = 0;
    bool hold = false;
    bool fail = false;
    bool decline = false;
    bool declineStop = false;
    bool holdStop = false;
    std::optional<SharedResult<void>> gate;
    std::optional<SharedResult<void>> stopGate;
    std::vector<DeviceSessionConfigResponse> configs;
    std::vector<bool> breakouts;

    // Counts and records before it can block, so a test that sees the count rise knows that the
    // pass is inside the runtime. The failure flags are read after the gate, so they can still be
    // changed while a sync is held.
    QCoro::Task<> sync(DeviceSessionConfigResponse config, LocalDeviceIdentity, bool breakout) override {
        ++syncs;
        configs.push_back(config);
        breakouts.push_back(breakout);
        if (hold) {
            gate = SharedResult<void>();
            // Waits on a copy of its own that shares the result with the member, because the next
            // held sync puts a new gate in the member.
            SharedResult<void> wait = *gate;
            co_await wait;
        }
        if (fail) {
            throw WireGuardUnavailableException(QStringLiteral("helper said no"));
        }
        if (decline) {
            throw AuthorizationDeclined(QStringLiteral("cancelled"));
        }
    }
    // Holds and declines like sync, with flags of its own, so that a test can refuse the take-down
    // while syncs succeed or the other way round.
    QCoro::Task<> stop() override {
        ++stops;
        if (holdStop) {
            stopGate = SharedResult<void>();
            SharedResult<void> wait = *stopGate;
            co_await wait;
        }
        if (declineStop) {
            throw AuthorizationDeclined(QStringLiteral("cancelled"));
        }
        co_return;
    }
    void release() {
        // Cleared before the gate opens: the waiting pass may go on at once and start another
        // sync, which must not be held again.
        hold = false;
        if (gate) {
            gate->setValue({});
        }
    }
};

// The real controller between a fake runtime and the dev backend. AuthScope as a base class gives
// the tests the registry, server, storage and clock directly; the constructor leaves a signed-in
// account with an approved demo node for this machine.
struct ControllerFixture : ::testing::Test, AuthScope {
    std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
    devbackend::DeviceRecord mine;

    ControllerFixture() {
        // Has to come before the controller is first read, so that it is built on the fake.
        registry.overrideValue(exitNodeRuntimeServiceProvider, std::static_pointer_cast<ExitNodeRuntimeService>(runtime));
        signIn();
        const std::string owner = server.backend().accounts().checkPassword(email.toStdString(), password.toStdString())->id;
        server.backend().devices().seedDemo(owner);
        devbackend::DeviceRecord record;
        record.ownerId = owner;
        record.deviceName = "This Laptop";
        record.platform = "linux";
        record.publicKey = await(store.storage->getOrCreateLocalDeviceIdentity()).publicKey.toStdString();
        mine = server.backend().devices().add(record);
        // Read back after the change, so that `mine` also holds what being a node added to the
        // record.
        mine = *server.backend().devices().makeDemoNode(owner, mine.id);
        await(store.storage->saveLocalDevice(QString::fromStdString(mine.id), QString::fromStdString(mine.publicKey)));
    }
    // The registry hands out the same controller on each call, so the state a test builds up in it
    // is kept between calls.
    ExitNodeRuntimeController &controller() { return *registry.read(exitNodeRuntimeControllerProvider); }
    std::string owner() { return mine.ownerId; }
    // Counts passes and watch requests alike, since both ask this path; the watch tests below
    // reckon with that.
    int configRequests() { return server.backend().requestCount("/devices/" + mine.id + "/sessions/config"); }
    // Another device of the account, with a key of its own.
    devbackend::DeviceRecord addDevice(const std::string &name, const std::string &platform) {
        devbackend::DeviceRecord record;
        record.ownerId = owner();
        record.deviceName = name;
        record.platform = platform;
        record.publicKey = devbackend::DeviceStore::randomPublicKey();
        return server.backend().devices().add(record);
    }
};

} // namespace

// Four requests, two passes: the config of the running pass may be older than the requests that
// came meanwhile, so one more pass is needed, but one is enough for all three.
TEST_F(ControllerFixture, RequestsDuringAPassFoldIntoOneMorePass) {
    runtime->hold = true;
    TaskProbe<void> first(controller().syncLocalNode());
    // Waits until the first pass is inside the runtime. Requests made earlier might join that pass
    // instead of asking for another.
    ASSERT_TRUE(tarnvale::testing::spinUntil([&] { return runtime->syncs == 1; }));
    std::vector<std::unique_ptr<TaskProbe<void>>> later;
    for (int i = 0; i < 3; ++i) {
        later.push_back(std::make_unique<TaskProbe<void>>(controller().syncLocalNode()));
    }
    tarnvale::testing::spin(50);
    EXPECT_FALSE(first.done());
    runtime->release();
    ASSERT_TRUE(first.wait());
    for (const auto &probe : later) {
        ASSERT_TRUE(probe->wait());
        EXPECT_FALSE(probe->failed());
    }
    EXPECT_EQ(runtime->syncs, 2);
    // The second pass fetched the config anew rather than applying the first one again.
    EXPECT_EQ(configRequests(), 2);
    // What reached the runtime is the backend's config for this device.
    const DeviceSessionConfigResponse &seen = runtime->configs.back();
    EXPECT_EQ(seen.interface.address, QStringList{QString::fromStdString(mine.meshAddress)});
    EXPECT_TRUE(seen.interface.hasRelay());
    // These two are the demo node's peers, the second of them in exit mode.
    ASSERT_EQ(seen.peers.size(), 2);
    EXPECT_EQ(seen.peers[1].mode, QStringLiteral("exit"));
    EXPECT_TRUE(await(store.storage->getOrCreateVpnExitHelperIdentity()).publicKey.size() > 0);
}

TEST_F(ControllerFixture, StopWaitsForTheRunningPassAndARequestMeanwhileGetsItsPass) {
    runtime->hold = true;
    TaskProbe<void> sync(controller().syncLocalNode());
    ASSERT_TRUE(tarnvale::testing::spinUntil([&] { return runtime->syncs == 1; }));
    // Stop is asked for before the next sync, while the first pass is still held inside the
    // runtime.
    TaskProbe<void> stop(controller().stop());
    TaskProbe<void> again(controller().syncLocalNode());
    tarnvale::testing::spin(50);
    EXPECT_FALSE(stop.done());
    EXPECT_EQ(runtime->stops, 0);
    runtime->release();
    ASSERT_TRUE(stop.wait());
    // The order is the held sync, the sync for the request that came meanwhile, then the stop.
    // With the stop last, the node ends up down.
    EXPECT_EQ(runtime->syncs, 2) << "the request that came while stop waited had its pass";
    EXPECT_EQ(runtime->stops, 1);
    EXPECT_TRUE(sync.done() && again.done());
}

// The dev backend as the account's coordination server: a session towards this node is one of
// its peers (the source device's registered key and mesh address, the session's mode) until it
// ends.
TEST_F(ControllerFixture, ASessionTowardsThisNodeIsItsPeerUntilItEnds) {
    auto api = registry.read(apiClientProvider);
    // Asks over the API as the app does, so the test sees the JSON that is really sent and not the
    // backend's own store.
    const auto peers = [&] {
        const QString path = apiPath(QStringLiteral("/devices/{}/sessions/config"), {QString::fromStdString(mine.id)});
        return await(api->get(path)).at("peers");
    };
    // The demo node has peers of its own, so the session is checked as one more than these.
    const size_t demoPeers = peers().size();
    const devbackend::DeviceRecord phone = addDevice("Phone", "android");
    devbackend::SessionEntry entry;
    entry.ownerId = owner();
    entry.sourceDeviceId = phone.id;
    entry.sourceDeviceName = phone.deviceName;
    entry.targetType = "device";
    entry.targetId = mine.id;
    entry.mode = "exit";
    entry.transport = "direct";
    const devbackend::SessionEntry session = server.backend().sessions().add(entry);

    const json::Json listed = peers();
    ASSERT_EQ(listed.size(), demoPeers + 1);
    // Sessions come after the demo peers, so the new one is last.
    const json::Json &peer = listed.back();
    EXPECT_EQ(peer.at("session_id"), session.id);
    EXPECT_EQ(peer.at("public_key"), phone.publicKey);
    EXPECT_EQ(peer.at("allowed_ips"), json::Json::array({phone.meshAddress}));
    EXPECT_EQ(peer.at("mode"), "exit");
    EXPECT_EQ(peer.at("source_device_name"), "Phone");
    // Read as the node runtime reads it.
    EXPECT_NO_THROW(DeviceSessionConfigResponse::fromJson(await(api->get(apiPath(
        QStringLiteral("/devices/{}/sessions/config"), {QString::fromStdString(mine.id)})))));

    ASSERT_TRUE(server.backend().sessions().end(owner(), session.id));
    EXPECT_EQ(peers().size(), demoPeers) << "an ended session is no peer";
}

TEST_F(ControllerFixture, WhatTheBackendSaysDecidesSyncOrStop) {
    // Not approved, or not active: stopped, no config fetched.
    for (auto change : std::vector<std::function<void(devbackend::DeviceRecord &)>>{
             [](auto &r) { r.isNodeApproved = false; },
             [](auto &r) { r.status = "suspended"; },
         }) {
        // Puts both fields back first, so that each case fails on its own condition and not on
        // what the previous one left.
        server.backend().devices().update(owner(), mine.id, [](auto &r) {
            r.isNodeApproved = true;
            r.status = "active";
        });
        server.backend().devices().update(owner(), mine.id, change);
        const int stopsBefore = runtime->stops;
        await(controller().syncLocalNode());
        // The controller passes on a stop each time, although nothing was started; leaving out
        // needless work is up to the runtime service.
        EXPECT_EQ(runtime->stops, stopsBefore + 1);
    }
    EXPECT_EQ(runtime->syncs, 0);
    EXPECT_EQ(configRequests(), 0);

    // The breakout preference is the device's.
    server.backend().devices().update(owner(), mine.id, [](auto &r) {
        r.isNodeApproved = true;
        r.status = "active";
        r.preferLocalExitBreakout = true;
    });
    await(controller().syncLocalNode());
    // The list has a single entry, since the stopped passes above never reached the runtime's
    // sync.
    EXPECT_EQ(runtime->breakouts, std::vector<bool>{true});

    // A failing pass is logged and swallowed; the next request tries again from the start.
    runtime->fail = true;
    EXPECT_NO_THROW(await(controller().syncLocalNode()));
    runtime->fail = false;
    await(controller().syncLocalNode());
    // One approved pass, one that failed and one that tried again. Each fetched its config, so a
    // failure is not answered from a remembered one.
    EXPECT_EQ(runtime->syncs, 3);
    EXPECT_EQ(configRequests(), 3);

    // A config the app cannot read fails the pass before the runtime is touched.
    server.backend().scriptNext("/devices/" + mine.id + "/sessions/config", {200, R"({"peers": []})"});
    // The scripted answer has no interface and is refused while being read. It counts as a failed
    // pass, which neither syncs nor stops the node.
    await(controller().syncLocalNode());
    EXPECT_EQ(runtime->syncs, 3);

    // No stored id (this machine's device was revoked): no request at all, and the node stops.
    await(store.storage->clearLocalDevice());
    // Looks at the whole request log, so a request to any path would be noticed.
    const size_t requests = server.backend().requests().size();
    const int stops = runtime->stops;
    await(controller().syncLocalNode());
    EXPECT_EQ(server.backend().requests().size(), requests);
    EXPECT_EQ(runtime->stops, stops + 1);
}

// A cancelled admin prompt pauses the node: no pass asks again until the user resumes.
TEST_F(ControllerFixture, ACancelledPromptWaitsForTheUser) {
    runtime->decline = true;
    int changes = 0;
    QObject::connect(&controller(), &ExitNodeRuntimeController::awaitingUserChanged, [&] { ++changes; });
    await(controller().syncLocalNode());
    EXPECT_TRUE(controller().awaitingUser());
    // The declined pass had already fetched its config, so the passes below are measured from
    // here.
    const int requests = configRequests();
    for (int i = 0; i < 3; ++i) {
        await(controller().syncLocalNode());
    }
    // The three passes returned without calling the runtime, which would have raised the prompt
    // again, and without fetching a config they could not apply.
    EXPECT_EQ(runtime->syncs, 1);
    EXPECT_EQ(configRequests(), requests);

    runtime->decline = false;
    // Resuming lifts the pause and runs a pass itself, which is why the runtime's second sync
    // needs no further call.
    await(controller().resume());
    EXPECT_FALSE(controller().awaitingUser());
    EXPECT_EQ(runtime->syncs, 2);
    // One signal on entering the pause and one on leaving it; the passes in between emit none.
    EXPECT_EQ(changes, 2);
}

TEST_F(ServiceFixture, AStopWithNothingToTakeDownRunsNoHelper) {
    bool present = false;
    // The last option is how the service learns whether the node's interface exists. The tests
    // answer it from `present`, read by reference at each call.
    auto quiet = std::make_shared<LinuxExitNodeRuntimeService>(LinuxExitNodeRuntimeService::Options{
        runner, dir.filePath(QStringLiteral("bin")), dir.filePath(QStringLiteral("data")), [] { return std::nullopt; },
        [&present] { return present; }});
    await(quiet->stop());
    EXPECT_TRUE(runner->helperRuns.empty()) << "no node interface and nothing applied: no prompt";

    // A node interface left by an earlier run is taken down.
    present = true;
    // A second service, because a stop that has succeeded is remembered and the first one would
    // not look at the interface again.
    auto leftover = std::make_shared<LinuxExitNodeRuntimeService>(LinuxExitNodeRuntimeService::Options{
        runner, dir.filePath(QStringLiteral("bin")), dir.filePath(QStringLiteral("data")), [] { return std::nullopt; },
        [&present] { return present; }});
    await(leftover->stop());
    EXPECT_EQ(ranSince(0), (QStringList{QStringLiteral("disable-exit-node"), QStringLiteral("teardown-node")}));
    // This service wrote no config file, so the --config option is left out.
    EXPECT_EQ(runner->commands().back(),
              (QStringList{QStringLiteral("teardown-node"), QStringLiteral("--vpn-if"), QStringLiteral("TarnvaleNode")}))
        << "no config remembered: the interface goes by its name";
}

// A cancelled or refused admin prompt is reported, and a stop that did not happen is not taken
// for one; the interface that is verifiably gone is.
TEST_F(ServiceFixture, ACancelledPromptIsNoStop) {
    bool present = true;
    auto node = std::make_shared<LinuxExitNodeRuntimeService>(LinuxExitNodeRuntimeService::Options{
        runner, dir.filePath(QStringLiteral("bin")), dir.filePath(QStringLiteral("data")), [] { return std::nullopt; },
        [&present] { return present; }});
    // Exit code 126 is what pkexec returns when the user dismisses its dialog. It becomes an
    // exception of its own, so that callers can tell a refusal from a helper that failed.
    runner->helperReply = [](const QString &, const QStringList &) {
        return ProgramOutcome{true, 126, {}, QStringLiteral("Error executing command as another user: Request dismissed"), {}};
    };
    EXPECT_EQ(tarnvale::testing::errorOf<AuthorizationDeclined>(node->stop()),
              "The administrator prompt was cancelled or refused, so nothing was changed.");
    EXPECT_EQ(ranSince(0), QStringList{QStringLiteral("disable-exit-node")}) << "no second prompt in the same stop";
    runner->helperReply = [](const QString &, const QStringList &) { return ProgramOutcome{true, 1, {}, QStringLiteral("boom"), {}}; };
    runner->helperRuns.clear();
    // An ordinary failure is treated differently from a refusal: both commands are tried and
    // nothing is thrown, but the node does not count as stopped.
    await(node->stop());
    EXPECT_EQ(ranSince(0), (QStringList{QStringLiteral("disable-exit-node"), QStringLiteral("teardown-node")}));
    // Failed again, but the interface is gone now: stopped.
    present = false;
    // Both commands still fail here, so what counts is that the interface no longer exists.
    await(node->stop());
    runner->helperRuns.clear();
    present = true;
    // Although `present` says that the interface is back, the finished stop is remembered and no
    // helper runs.
    await(node->stop());
    EXPECT_TRUE(runner->helperRuns.empty());
}

// The session config as a long poll: the version the caller names is answered "not modified",
// held while the caller asks it to wait, and answered as soon as the config changes.
TEST_F(ControllerFixture, TheSessionConfigAnswersWhenItDiffersFromTheVersionNamed) {
    auto api = registry.read(apiClientProvider);
    const QString path = apiPath(QStringLiteral("/devices/{}/sessions/config"), {QString::fromStdString(mine.id)});
    // An empty version means that none is named, so the full config must be sent.
    const QByteArray anyVersion;
    const ConditionalAnswer first = await(api->getIfChanged(path, anyVersion, std::chrono::seconds(0)));
    ASSERT_TRUE(first.modified);
    ASSERT_FALSE(first.etag.isEmpty());
    const size_t demoPeers = first.body.at("peers").size();

    // With no waiting time an unchanged config is answered at once: the same version, no body.
    const ConditionalAnswer same = await(api->getIfChanged(path, first.etag, std::chrono::seconds(0)));
    EXPECT_FALSE(same.modified);
    EXPECT_EQ(same.etag, first.etag);
    EXPECT_TRUE(same.body.is_null());

    // Held until a session towards this node changes its config (a change made on the store
    // itself, which the backend's waiting request finds on its own).
    TaskProbe<ConditionalAnswer> held(api->getIfChanged(path, first.etag, std::chrono::seconds(10)));
    // The third request to this path, after the two above: the held one has reached the backend
    // before the config is changed.
    ASSERT_TRUE(tarnvale::testing::spinUntil([&] { return configRequests() == 3; }));
    tarnvale::testing::spin(300);
    EXPECT_FALSE(held.done());
    devbackend::SessionEntry entry;
    entry.ownerId = owner();
    entry.sourceDeviceId = server.backend().devices().list(owner()).front().id;
    entry.targetType = "device";
    entry.targetId = mine.id;
    entry.mode = "peer";
    entry.transport = "direct";
    server.backend().sessions().add(entry);
    ASSERT_TRUE(held.wait());
    const ConditionalAnswer changed = held.value();
    EXPECT_TRUE(changed.modified);
    // Says that the backend really waited, which the controller's watch needs in order to know
    // whether it may ask again.
    EXPECT_TRUE(changed.held);
    EXPECT_NE(changed.etag, first.etag);
    EXPECT_EQ(changed.body.at("peers").size(), demoPeers + 1);

    // A 304 to a request that named no version is no answer the client can use.
    server.backend().scriptNext("/devices/" + mine.id + "/sessions/config", {304, ""});
    TaskProbe<Json> plain(api->get(path));
    ASSERT_TRUE(plain.wait());
    // Without a version named there is no earlier body to fall back on, so the 304 must surface as
    // a failure and not as an empty config.
    EXPECT_TRUE(plain.failed());
}

// A watching node runs a pass as soon as a session towards it starts or ends, with no tick of
// the clock; a stopped one no longer watches.
TEST_F(ControllerFixture, AWatchingNodeHearsOfASessionAtOnce) {
    int changes = 0;
    // The controller only announces a change; running the pass is up to whoever listens, a part
    // this handler plays. The task is detached because a signal handler cannot wait for it.
    QObject::connect(&controller(), &ExitNodeRuntimeController::sessionConfigChanged, [&] {
        ++changes;
        runDetached(controller().syncLocalNode(), lcVpnNode(), "node sync");
    });
    // Set before the first pass, because the watch follows a pass and names the version which that
    // pass fetched.
    controller().setWatching(true);
    await(controller().syncLocalNode());
    ASSERT_TRUE(tarnvale::testing::spinUntil([&] { return configRequests() == 2; })) << "the pass, then the watch";
    const size_t peersBefore = runtime->configs.back().peers.size();

    // A client connects through the API, as the app does.
    const devbackend::DeviceRecord laptop = addDevice("Other Laptop", "linux");
    auto api = registry.read(apiClientProvider);
    const json::OrderedJson body = {{"source_device_id", laptop.id}, {"target_type", "device"},
                                    {"target_id", mine.id},          {"mode", "peer"},
                                    {"route_mode", "hub"},           {"use_relay", true}};
    const Json session = await(api->post(QStringLiteral("/sessions/connect"), body));
    ASSERT_TRUE(tarnvale::testing::spinUntil([&] { return runtime->syncs == 2; }));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(runtime->configs.back().peers.size(), peersBefore + 1);
    EXPECT_EQ(runtime->configs.back().peers.back().publicKey, QString::fromStdString(laptop.publicKey));
    // The first two requests were the pass and its watch. The change answered that watch, the new
    // pass made request 3 and the renewed watch request 4.
    ASSERT_TRUE(tarnvale::testing::spinUntil([&] { return configRequests() == 4; })) << "watching again";

    const QString sessionId = json::textForm(session.at("session_id"));
    const std::optional<json::OrderedJson> none;
    await(api->post(apiPath(QStringLiteral("/sessions/{}/disconnect"), {sessionId}), none));
    ASSERT_TRUE(tarnvale::testing::spinUntil([&] { return runtime->syncs == 3; }));
    EXPECT_EQ(runtime->configs.back().peers.size(), peersBefore);

    // Stopped: the change of a later session reaches no pass.
    ASSERT_TRUE(tarnvale::testing::spinUntil([&] { return configRequests() == 6; }));
    // Requests 5 and 6 were the pass after the disconnect and its watch, so the stop meets a watch
    // that is open.
    await(controller().stop());
    await(api->post(QStringLiteral("/sessions/connect"), body));
    tarnvale::testing::spin(600);
    // One change for the connect and one for the disconnect; the session opened after the stop
    // adds none.
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(runtime->syncs, 3);
}

// A backend that answers at once instead of holding is asked once, not in a loop.
TEST_F(ControllerFixture, ABackendThatDoesNotHoldIsNotAskedInALoop) {
    controller().setWatching(true);
    server.backend().scriptNext("/devices/" + mine.id + "/sessions/config", {.passThrough = true});
    // Scripted answers are used up in order: the pass gets the real config, then the watch gets a
    // 304 without any sign that the backend waited.
    server.backend().scriptNext("/devices/" + mine.id + "/sessions/config", {304, ""});
    await(controller().syncLocalNode());
    ASSERT_TRUE(tarnvale::testing::spinUntil([&] { return configRequests() == 2; }));
    tarnvale::testing::spin(300);
    EXPECT_EQ(configRequests(), 2);
    await(controller().syncLocalNode());
    tarnvale::testing::spin(300);
    // The new pass adds one request. A watch that had come back would have made it four.
    EXPECT_EQ(configRequests(), 3) << "passes go on; the watch does not come back";
}

// The backend no longer knows this machine's device, or forbids it: revoked from another
// device. The node stops at once and says so; any other failure changes nothing.
TEST_F(ControllerFixture, ARevokedDeviceStopsTheNode) {
    const std::string devicePath = "/devices/" + mine.id;
    await(controller().syncLocalNode());
    ASSERT_EQ(runtime->syncs, 1);
    int changes = 0;
    QObject::connect(&controller(), &ExitNodeRuntimeController::localDeviceRevokedChanged, [&] { ++changes; });

    // The backend is reachable but gives no verdict on the device, so the pass ends without a
    // stop, a sync or a change of the flag.
    server.backend().scriptNext(devicePath, {503, R"({"message":"Maintenance"})"});
    await(controller().syncLocalNode());
    EXPECT_EQ(runtime->stops, 0) << "an unreachable record is no revocation";
    EXPECT_FALSE(controller().localDeviceRevoked());

    // Both answers mean that this machine may not act as the device any more, so they must have
    // the same effect.
    for (const int status : {404, 403}) {
        server.backend().scriptNext(devicePath, {status, R"({"message":"Device not found."})"});
        const int stops = runtime->stops;
        await(controller().syncLocalNode());
        EXPECT_EQ(runtime->stops, stops + 1) << status;
        EXPECT_TRUE(controller().localDeviceRevoked()) << status;
        // The scripted answer was good for one request. The next pass gets the real record, clears
        // the flag and syncs the node again.
        await(controller().syncLocalNode()); // the record is back
        EXPECT_FALSE(controller().localDeviceRevoked()) << status;
    }
    // The flag is set and cleared once for each of the two statuses, which makes four signals. The
    // three syncs are the first pass and the two after the record came back.
    EXPECT_EQ(changes, 4);
    EXPECT_EQ(runtime->syncs, 3);
}

// A node paused at a cancelled admin prompt still reads its device: a withdrawn approval takes
// it down, with one prompt at most; a stop (a sign-out) ends the pause.
TEST_F(ControllerFixture, APausedNodeStillGoesDownWhenItMayNoLongerServe) {
    runtime->decline = true;
    await(controller().syncLocalNode());
    ASSERT_TRUE(controller().awaitingUser());

    server.backend().devices().update(owner(), mine.id, [](auto &r) { r.isNodeApproved = false; });
    // The take-down needs the prompt as well, and this makes the runtime report that it was
    // refused.
    runtime->declineStop = true;
    for (int i = 0; i < 3; ++i) {
        await(controller().syncLocalNode());
    }
    EXPECT_EQ(runtime->stops, 1) << "the prompt to take it down came once";
    EXPECT_TRUE(controller().awaitingUser());

    runtime->declineStop = false;
    // Resuming allows one more prompt. The backend still withholds its approval, so the pass it
    // runs is a stop and not a sync.
    await(controller().resume());
    EXPECT_EQ(runtime->stops, 2);
    EXPECT_FALSE(controller().awaitingUser());

    // Approved again; paused again; this time the take-down is allowed and ends the pause.
    server.backend().devices().update(owner(), mine.id, [](auto &r) { r.isNodeApproved = true; });
    // The runtime still declines syncs, which brings the node back into its pause.
    await(controller().syncLocalNode());
    ASSERT_TRUE(controller().awaitingUser());
    server.backend().devices().update(owner(), mine.id, [](auto &r) { r.isNodeApproved = false; });
    await(controller().syncLocalNode());
    // This stop was not refused, so the node is down and there is nothing left to ask the user
    // about.
    EXPECT_EQ(runtime->stops, 3);
    EXPECT_FALSE(controller().awaitingUser());

    // A pause does not outlive a stop.
    server.backend().devices().update(owner(), mine.id, [](auto &r) { r.isNodeApproved = true; });
    await(controller().syncLocalNode());
    ASSERT_TRUE(controller().awaitingUser());
    await(controller().stop());
    EXPECT_FALSE(controller().awaitingUser());
    runtime->decline = false;
    const int syncs = runtime->syncs;
    await(controller().syncLocalNode());
    // The pass reaches the runtime without a resume, so the stop alone has ended the pause.
    EXPECT_EQ(runtime->syncs, syncs + 1);
}

// A proxy that answers the held request at once, saying it waited, does not make the watch
// ask in a loop: the next ask comes a second later.
TEST_F(ControllerFixture, AWatchAnsweredAtOnceAsksAgainOnlyAfterASecond) {
    controller().setWatching(true);
    const std::string path = "/devices/" + mine.id + "/sessions/config";
    server.backend().scriptNext(path, {.passThrough = true});
    for (int i = 0; i < 5; ++i) {
        // The header claims that the wait was honoured, so the watch goes on, unlike in the test
        // with the bare 304. Five such answers are enough to expose a loop.
        server.backend().scriptNext(path, {304, "", {{"Preference-Applied", "wait=10"}}});
    }
    await(controller().syncLocalNode());
    ASSERT_TRUE(tarnvale::testing::spinUntil([&] { return configRequests() == 2; })) << "the pass, then the watch";
    tarnvale::testing::spin(300);
    EXPECT_EQ(configRequests(), 2);
    // The clock moves only when told to, so the pause can be checked to the millisecond: nothing
    // after 999 ms, the next request at 1000.
    clock->advance(999ms);
    tarnvale::testing::spin(100);
    EXPECT_EQ(configRequests(), 2);
    clock->advance(1ms);
    ASSERT_TRUE(tarnvale::testing::spinUntil([&] { return configRequests() == 3; }));
    // Ends the watch, so that it does not go on asking while the fixture is taken apart.
    await(controller().stop());
}

// A stop and a pass never change the runtime at the same time: at start, the sign-in check
// stops what an earlier run left while the first pass begins.
TEST_F(ControllerFixture, AStopAndAPassNeverChangeTheRuntimeAtOnce) {
    // The reverse of the earlier case, in which a stop waits for a pass: here the stop is inside
    // the runtime first.
    runtime->holdStop = true;
    TaskProbe<void> stop(controller().stop());
    ASSERT_TRUE(tarnvale::testing::spinUntil([&] { return runtime->stops == 1; }));
    TaskProbe<void> sync(controller().syncLocalNode());
    tarnvale::testing::spin(300);
    EXPECT_EQ(runtime->syncs, 0) << "the pass waits for the stop";
    // The flag is cleared before the gate opens, so that a further stop would not be held. The
    // gate exists by now, since the fake creates it in the same step that counts the stop.
    runtime->holdStop = false;
    runtime->stopGate->setValue({});
    ASSERT_TRUE(stop.wait());
    ASSERT_TRUE(sync.wait());
    EXPECT_EQ(runtime->syncs, 1);
}
