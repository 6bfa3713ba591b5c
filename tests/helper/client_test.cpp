// The client tunnel commands against a recording runner: what reaches wg-quick, DNS by what
// the machine has, taking down only what client-up made, and the status JSON.
#include "client.h"
#include "helper_fixture.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <set>
#include <sys/stat.h>

namespace tarnvale::helper::testing {
namespace {

// Private key of the configs here and first field of the scripted wg dumps, so a search of the log
// for this text shows whether a command let the key out.
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string kPeer = "HxweHRwbGhkYFxYVFBMSERAPDg0MCwoJCAcGBQQDAgE=";
// The DNS line mixes two addresses with a name: the addresses come out as servers and
// mesh.internal as a search domain. The text must go on starting with "[Interface]" and a newline,
// 12 characters, because the refusal test cuts them off with substr(12) to put a line of its own
// in second place.
const std::string kClientConfig = "[Interface]\nPrivateKey = " + kKey +
                                  "\nAddress = 100.64.0.9/32\nDNS = 100.64.0.53, 1.1.1.1, mesh.internal\n\n[Peer]\n"
                                  "PublicKey = " + kPeer +
                                  "\nEndpoint = 203.0.113.7:51820\nAllowedIPs = 100.64.0.0/10\nPersistentKeepalive = 25\n";
// The same config less its DNS line. Keep it in step with kClientConfig: the first test expects
// wg-quick to get this text with only the FwMark line put in after the section header.
const std::string kWithoutDns = "[Interface]\nPrivateKey = " + kKey +
                                "\nAddress = 100.64.0.9/32\n\n[Peer]\nPublicKey = " + kPeer +
                                "\nEndpoint = 203.0.113.7:51820\nAllowedIPs = 100.64.0.0/10\nPersistentKeepalive = 25\n";

// Fixture that plays the machine around the client commands. Programs go to the recording
// executor, and the hook set in SetUp changes the scripted answer of "ip link show" when wg-quick
// or ip would have changed the link, so the helper's next look sees what its last command did.
// Tests add behaviour through onLine; setting exec.onRun instead would switch the simulated links
// off.
class ClientTest : public HelperFixture {
protected:
    void SetUp() override
    {
        HelperFixture::SetUp();
        // Not created here: whether this directory exists is how anyRecord() tells that client-up
        // has kept something.
        ctx->clientStateDir = dir + "/client";
        // These closures read the members at each call, so a test can change installed, resolved
        // or caller between two commands without setting the hooks again.
        ctx->hasProgram = [this](const std::string &name) { return installed.count(name) > 0; };
        ctx->resolvedRunning = [this] { return resolved; };
        ctx->callerUid = [this]() -> Result<unsigned> { return caller; };
        std::filesystem::create_directories(dir + "/cfg");
        // The file name must be the interface name plus ".conf"; client-up refuses a good config
        // under another name.
        configPath = dir + "/cfg/TarnvaleClient.conf";
        writeFile(configPath, kClientConfig);
        // The links come and go as wg-quick and ip would make them, each with a new index.
        exec.onRun = [this](const std::string &line) {
            // The test's hook goes first, so that a reply it scripts for this very line already
            // counts in failed() below.
            if (onLine) onLine(line);
            // A line without a scripted reply counts as a success. The count() comes first because
            // operator[] would otherwise add an empty reply for each line asked about.
            const auto failed = [&] { return exec.replies.count(line) > 0 && exec.replies[line].exitCode != 0; };
            const std::string up = "wg-quick up " + dir + "/client/";
            if (line.rfind(up, 0) == 0 && !failed()) {
                // The 5 is the length of ".conf". After the prefix, "TarnvaleClient.conf" has 19
                // characters, of which the first 14 are the interface name.
                const std::string name = line.substr(up.size(), line.size() - up.size() - 5);
                setLink(name, nextIndex++);
            }
            const std::string down = "wg-quick down " + dir + "/client/";
            // A scripted failure leaves the link in place, which is how a test gets an interface
            // that will not go.
            if (line.rfind(down, 0) == 0 && !failed()) setLink(line.substr(down.size(), line.size() - down.size() - 5), 0);
            const std::string del = "ip link delete dev ";
            if (line.rfind(del, 0) == 0 && !failed()) setLink(line.substr(del.size()), 0);
        };
    }

    // A WireGuard link of that name with that index, or none for index 0.
    void setLink(const std::string &name, int index)
    {
        // Index 0 can mean "no link" because the kernel numbers interfaces from 1.
        if (index == 0) {
            scriptLink(exec, name, "absent");
            return;
        }
        // The JSON array that ip prints, cut down to index, name and kind. Index 7 gives
        // [{"ifindex":7,"ifname":"TarnvaleClient","linkinfo":{"info_kind":"wireguard"}}].
        exec.replies["ip -d -j link show dev " + name] = {R"([{"ifindex":)" + std::to_string(index) + R"(,"ifname":")" +
                                                          name + R"(","linkinfo":{"info_kind":"wireguard"}}])"};
    }

    // These three short forms return the exit status. up() passes no --wait-handshake-ms, so it
    // neither waits for a handshake nor prints a status.
    int up() { return run({"client-up", "--config", configPath, "--vpn-if", "TarnvaleClient"}); }
    int down() { return run({"client-down", "--vpn-if", "TarnvaleClient"}); }
    int status() { return run({"client-status", "--vpn-if", "TarnvaleClient"}); }
    // The config copy that client-up keeps and hands to wg-quick both for up and for down. It
    // holds the private key.
    [[nodiscard]] std::string record() const { return dir + "/client/TarnvaleClient.conf"; }
    // Looks for the directory, not the file, so a test that expects false also demands that the
    // emptied directory is removed with its last record.
    [[nodiscard]] bool anyRecord() const { return std::filesystem::exists(dir + "/client"); }
    [[nodiscard]] bool errSays(const std::string &text) const { return err.str().find(text) != std::string::npos; }

    std::set<std::string> installed;
    bool resolved = false;
    unsigned caller = 1000;
    // Links made by a simulated wg-quick up count from 7. Interfaces that tests put there
    // themselves use 3 or 40 to 43, so their indexes never meet a recorded one.
    int nextIndex = 7;
    std::function<void(const std::string &)> onLine;
    std::string configPath;
};

// One up and one down for each kind of machine. resolvectl is used only while systemd-resolved
// runs; otherwise resolvconf gets the servers on its standard input. With neither, DNS is left out
// with a message and up still succeeds.
TEST_F(ClientTest, UpHandsWgQuickTheCheckedTextWithoutDnsAndAppliesDnsByWhatTheMachineHas)
{
    struct Case {
        const char *what;
        std::set<std::string> programs;
        bool resolved;
        // Expected resolvectl and resolvconf runs in order. An empty list also means that the
        // message about left out servers must appear.
        std::vector<std::string> dnsCalls;
        std::string resolvconfInput;
    };
    const std::vector<Case> cases = {
        {"systemd-resolved", {"resolvectl", "resolvconf"}, true,
         {"resolvectl dns -- TarnvaleClient 100.64.0.53 1.1.1.1", "resolvectl domain -- TarnvaleClient ~. mesh.internal"}, ""},
        {"resolvectl without the daemon falls to resolvconf", {"resolvectl", "resolvconf"}, false,
         {"resolvconf -a tun.TarnvaleClient -m 0 -x"}, "nameserver 100.64.0.53\nnameserver 1.1.1.1\nsearch mesh.internal\n"},
        {"neither", {}, false, {}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The rows share one fixture, so the runs and messages of the row before must go first.
        exec.calls.clear();
        err.str("");
        installed = c.programs;
        resolved = c.resolved;
        // The name has to be free: client-up refuses an interface that it has no record of.
        scriptLink(exec, "TarnvaleClient", "absent");
        std::string handed;
        onLine = [&](const std::string &line) {
            // Read at the moment wg-quick runs, which shows that the whole text was on disk by
            // then and not just after the command ended.
            if (line == "wg-quick up " + record()) handed = readFile(record());
        };
        ASSERT_EQ(up(), 0) << err.str();
        // The tunnel's own mark, so that a full tunnel's routing table is its own too.
        EXPECT_EQ(handed, "[Interface]\nFwMark = 0x7476\n" + kWithoutDns.substr(std::string("[Interface]\n").size()));
        // The mask 0777 drops the file type bits from st_mode. Since the record holds the private
        // key, both the file and its directory must be closed to other users.
        struct stat st {};
        ASSERT_EQ(::stat(record().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat((dir + "/client").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        std::vector<std::string> dnsCalls;
        std::string input;
        // The prefix "resolv" catches both resolvectl and resolvconf. The input kept is that of
        // the last run that had one, so an empty string also shows that no other program was fed
        // anything.
        for (const auto &call : exec.calls) {
            if (call.line.rfind("resolv", 0) == 0) dnsCalls.push_back(call.line);
            if (call.hasInput) input = call.input;
        }
        EXPECT_EQ(dnsCalls, c.dnsCalls);
        EXPECT_EQ(input, c.resolvconfInput);
        if (c.dnsCalls.empty()) {
            EXPECT_NE(err.str().find("dns servers left out"), std::string::npos);
        }

        // Down undoes the resolvconf registration, not the per-link one that goes with the link.
        exec.calls.clear();
        ASSERT_EQ(down(), 0) << err.str();
        EXPECT_TRUE(exec.ran("wg-quick down " + record()));
        // One DNS call marks the resolvconf row, as resolvectl takes two and the last row none.
        // Only there is a registration left to delete.
        EXPECT_EQ(exec.ran("resolvconf -d tun.TarnvaleClient -f"), c.dnsCalls.size() == 1);
        EXPECT_FALSE(std::filesystem::exists(record()));
    }
}

// Three failures in a row on one fixture: wg-quick refuses, DNS refuses, the interface refuses to
// go. Each scripted reply is erased before the next part, or the run would stop at the earlier
// failure again.
TEST_F(ClientTest, FailuresTakeDownWhatTheRunStarted)
{
    installed = {"resolvconf"};
    scriptLink(exec, "TarnvaleClient", "absent");
    // The hook sees the failing reply and makes no link, so the record is all that client-up has
    // to take back here.
    exec.replies["wg-quick up " + record()] = {"RTNETLINK answers: Operation not supported", 1};
    EXPECT_EQ(up(), 1);
    EXPECT_NE(err.str().find("wg-quick failed: exit status 1"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(record()));

    // DNS refused after the tunnel came up: the tunnel goes again.
    exec.replies.erase("wg-quick up " + record());
    exec.replies["resolvconf -a tun.TarnvaleClient -m 0 -x"] = {"resolvconf: Error: /etc/resolv.conf isn't a symlink", 1};
    exec.calls.clear();
    EXPECT_EQ(up(), 1);
    EXPECT_TRUE(exec.ran("wg-quick down " + record()));
    // The registration is deleted although adding it failed, so that nothing half done by
    // resolvconf stays behind.
    EXPECT_TRUE(exec.ran("resolvconf -d tun.TarnvaleClient -f"));
    EXPECT_FALSE(std::filesystem::exists(record()));

    // An interface that will not go keeps its record, so that a later down can still take it.
    exec.replies.erase("resolvconf -a tun.TarnvaleClient -m 0 -x");
    ASSERT_EQ(up(), 0) << err.str();
    // Both ways of removing the interface have to fail, since a working ip link delete would take
    // the link away after wg-quick gave up.
    exec.replies["wg-quick down " + record()] = {"wg-quick: killed", 1};
    exec.replies["ip link delete dev TarnvaleClient"] = {"RTNETLINK answers: Device or resource busy", 2};
    EXPECT_EQ(down(), 1);
    EXPECT_TRUE(errSays("interface \"TarnvaleClient\" is still there after taking it down")) << err.str();
    EXPECT_TRUE(std::filesystem::exists(record()));
    // Only the wg-quick reply is lifted. ip link delete would still fail, so the second down has
    // to succeed through wg-quick, which needs the record that was kept.
    exec.replies.erase("wg-quick down " + record());
    EXPECT_EQ(down(), 0) << err.str();
    EXPECT_FALSE(anyRecord());
}

// One row for each reason to refuse. The two checks after the loop cover all rows together: a
// single program run, or a state directory made too early, by any row breaks them.
TEST_F(ClientTest, BadFlagsAndConfigsAreRefusedBeforeAnythingRuns)
{
    std::filesystem::create_directories(dir + "/cfg/hook");
    std::filesystem::create_directories(dir + "/cfg/link");
    writeFile(dir + "/cfg/other.conf", kClientConfig);
    writeFile(dir + "/cfg/hook/TarnvaleClient.conf", kClientConfig + "PostUp = touch /tmp/pwned\n");
    // The link has the right name and points to a good config, so the refusal can only be for its
    // being a link.
    std::filesystem::create_symlink(configPath, dir + "/cfg/link/TarnvaleClient.conf");
    // The client tunnel's table and mark are the helper's; a caller's would bring the clash back.
    for (const std::string key : {"FwMark = 51820", "Table = 51820", "fwmark = off", "Table = off"}) {
        // The directory is named after the setting, so that each of these configs can keep the
        // file name that client-up demands.
        std::filesystem::create_directories(dir + "/cfg/" + key);
        writeFile(dir + "/cfg/" + key + "/TarnvaleClient.conf", "[Interface]\n" + key + "\n" + kClientConfig.substr(12));
    }
    // A huge (sparse) file is refused by its size, before it is read.
    std::filesystem::create_directories(dir + "/cfg/huge");
    writeFile(dir + "/cfg/huge/TarnvaleClient.conf", kClientConfig);
    // The file grows to 1 GiB while its beginning stays a valid config, so only the limit of 65536
    // bytes can be the reason.
    std::filesystem::resize_file(dir + "/cfg/huge/TarnvaleClient.conf", 1ULL << 30);
    // Arguments and a part of the message they must give. No file exists for the name "-i2", so
    // that row also shows that the name is checked before the config is opened. The handshake
    // values are one past the limit, below zero, and too large for 32 bits.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"client-up", "--vpn-if", "TarnvaleClient"}, "client-up requires --config"},
        {{"client-up", "--config", configPath}, "client-up requires --vpn-if"},
        {{"client-up", "--config", configPath, "--vpn-if", "e*"}, "invalid --vpn-if \"e*\""},
        {{"client-up", "--config", dir + "/cfg/other.conf", "--vpn-if", "TarnvaleClient"}, "its file name must be TarnvaleClient.conf"},
        {{"client-up", "--config", dir + "/cfg/hook/TarnvaleClient.conf", "--vpn-if", "TarnvaleClient"}, "hooks (shell commands) are not allowed"},
        {{"client-up", "--config", dir + "/cfg/link/TarnvaleClient.conf", "--vpn-if", "TarnvaleClient"}, "not a regular file"},
        {{"client-up", "--config", dir + "/cfg/FwMark = 51820/TarnvaleClient.conf", "--vpn-if", "TarnvaleClient"},
         "line 2: FwMark is set by the helper in a client config"},
        {{"client-up", "--config", dir + "/cfg/fwmark = off/TarnvaleClient.conf", "--vpn-if", "TarnvaleClient"},
         "line 2: FwMark is set by the helper"},
        {{"client-up", "--config", dir + "/cfg/Table = 51820/TarnvaleClient.conf", "--vpn-if", "TarnvaleClient"},
         "line 2: Table is set by the helper in a client config"},
        {{"client-up", "--config", dir + "/cfg/Table = off/TarnvaleClient.conf", "--vpn-if", "TarnvaleClient"},
         "line 2: Table is set by the helper"},
        {{"client-up", "--config", dir + "/cfg/huge/TarnvaleClient.conf", "--vpn-if", "TarnvaleClient"},
         "larger than 65536 bytes"},
        // A leading "-" would be an option of the programs the name is passed to.
        {{"client-up", "--config", dir + "/cfg/-i2.conf", "--vpn-if", "-i2"}, "invalid --vpn-if \"-i2\""},
        {{"client-down", "--vpn-if", "-i2"}, "invalid --vpn-if \"-i2\""},
        {{"client-status", "--vpn-if=--help"}, "invalid --vpn-if \"--help\""},
        {{"client-down", "--vpn-if", "a b"}, "invalid --vpn-if"},
        {{"client-status"}, "client-status requires --vpn-if"},
        {{"client-up", "--config", configPath, "--vpn-if", "TarnvaleClient", "--wait-handshake-ms", "3001"},
         "--wait-handshake-ms must be a number of milliseconds from 0 to 3000"},
        {{"client-up", "--config", configPath, "--vpn-if", "TarnvaleClient", "--wait-handshake-ms", "-5"}, "--wait-handshake-ms must be"},
        {{"client-up", "--config", configPath, "--vpn-if", "TarnvaleClient", "--wait-handshake-ms", "99999999999"}, "--wait-handshake-ms must be"},
    };
    for (const auto &[args, message] : cases) {
        SCOPED_TRACE(args.back());
        // Emptied for each row, so that a message left by an earlier row cannot satisfy this one.
        err.str("");
        EXPECT_EQ(run(args), 1);
        EXPECT_NE(err.str().find(message), std::string::npos) << err.str();
    }
    EXPECT_TRUE(exec.calls.empty());
    EXPECT_FALSE(std::filesystem::exists(dir + "/client"));
}

// Without a record, down and status succeed only if the interface does not exist. An existing one
// is refused, either for its kind or because client-up has no record of it.
TEST_F(ClientTest, DownAndStatusTouchOnlyTheTunnelClientUpMade)
{
    // Gone is success, and leaves nothing behind.
    scriptLink(exec, "TarnvaleClient", "absent");
    EXPECT_EQ(run({"client-down", "--vpn-if", "TarnvaleClient"}), 0);
    ASSERT_EQ(run({"client-status", "--vpn-if", "TarnvaleClient"}), 0);
    EXPECT_EQ(nlohmann::json::parse(out.str()),
              nlohmann::json::parse(R"({"vpn_if":"TarnvaleClient","exists":false,"latest_handshake":0,"rx_bytes":0,"tx_bytes":0})"));

    // A WireGuard interface client-up did not make (the node's, say) is left alone.
    scriptLink(exec, "TarnvaleNode", "wireguard");
    // This interface is of the WireGuard kind, so the refusal has to come from the lack of a
    // record. For eth0 below it comes from the kind.
    EXPECT_EQ(run({"client-down", "--vpn-if", "TarnvaleNode"}), 1);
    EXPECT_NE(err.str().find("client-up did not bring it up"), std::string::npos);
    EXPECT_EQ(run({"client-status", "--vpn-if", "TarnvaleNode"}), 1);
    scriptLink(exec, "eth0", "veth");
    EXPECT_EQ(run({"client-down", "--vpn-if", "eth0"}), 1);
    EXPECT_NE(err.str().find("not a WireGuard interface"), std::string::npos);
    // The recorded calls are not cleared in this test, so these two checks cover all the commands
    // above.
    EXPECT_TRUE(exec.linesStartingWith("wg-quick").empty());
    EXPECT_TRUE(exec.linesStartingWith("ip link delete").empty());
}

// An interface of the name that client-up did not bring up is never replaced, and a record
// outlives neither its interface nor that interface's index.
TEST_F(ClientTest, RecordsBelongToTheInterfaceClientUpBroughtUp)
{
    // Not ours from the start: the node's tunnel or another program's wg0 under that name.
    setLink("TarnvaleClient", 3);
    // A WireGuard interface stands under the wanted name, but nothing is on record. Refusing must
    // neither touch it nor leave a record that would claim it later.
    EXPECT_EQ(up(), 1);
    EXPECT_TRUE(errSays("refusing to replace interface \"TarnvaleClient\": client-up did not bring it up")) << err.str();
    EXPECT_TRUE(exec.linesStartingWith("wg-quick").empty());
    EXPECT_TRUE(exec.linesStartingWith("ip link delete").empty());
    EXPECT_FALSE(anyRecord());

    struct Case {
        const char *what;
        std::function<void()> between; // what happens to our interface between two commands
        std::vector<std::string> command;
    };
    // In each row client-up makes a tunnel, which is then exchanged for another of the same name.
    // In the first, status sees it gone and drops the record, so index 40 is simply unknown; in
    // the others the recorded index differs from 41, 42 or 43.
    const std::vector<Case> cases = {
        {"gone, seen by status, then another made",
         [&] {
             setLink("TarnvaleClient", 0);
             ASSERT_EQ(status(), 0);
             setLink("TarnvaleClient", 40);
         },
         {"client-down", "--vpn-if", "TarnvaleClient"}},
        {"replaced by another of the name before any command ran", [&] { setLink("TarnvaleClient", 41); },
         {"client-down", "--vpn-if", "TarnvaleClient"}},
        {"replaced, then asked for its status", [&] { setLink("TarnvaleClient", 42); },
         {"client-status", "--vpn-if", "TarnvaleClient"}},
        {"replaced, then up again", [&] { setLink("TarnvaleClient", 43); },
         {"client-up", "--config", configPath, "--vpn-if", "TarnvaleClient"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The row before leaves its foreign interface under this name, which would make up()
        // refuse.
        setLink("TarnvaleClient", 0);
        ASSERT_EQ(up(), 0) << err.str();
        c.between();
        // Cleared after the exchange, so that the wg-quick up of the set-up does not count against
        // the command under test.
        exec.calls.clear();
        err.str("");
        EXPECT_EQ(run(c.command), 1);
        EXPECT_TRUE(errSays("client-up did not bring it up") || errSays("was not brought up by client-up")) << err.str();
        EXPECT_TRUE(exec.linesStartingWith("wg-quick").empty());
        EXPECT_TRUE(exec.linesStartingWith("ip link delete").empty());
        // wg show would read the keys of an interface that is not ours, so it must not run before
        // the index has been compared.
        EXPECT_TRUE(exec.linesStartingWith("wg show").empty());
        EXPECT_FALSE(anyRecord()) << "the stale record is forgotten";
    }

    // Gone: every command forgets the record, up then starts afresh.
    setLink("TarnvaleClient", 0);
    ASSERT_EQ(up(), 0);
    // The link vanishes with no command in between, so the second up finds a record without an
    // interface. It must drop that and start anew, not refuse.
    setLink("TarnvaleClient", 0);
    ASSERT_EQ(up(), 0) << err.str();
    EXPECT_TRUE(anyRecord());
    EXPECT_EQ(down(), 0) << err.str();
    EXPECT_FALSE(anyRecord());
}

// client-down and client-status need no password: they act only for the user who brought the
// tunnel up, or for root run directly.
TEST_F(ClientTest, OnlyTheOwnerOrRootActsOnTheTunnel)
{
    setLink("TarnvaleClient", 0);
    // A dump with just the interface line is enough: no peer yet is a valid status with zero
    // handshake and bytes.
    exec.replies["wg show TarnvaleClient dump"] = {kKey + "\tpub\t0\toff\n"};
    caller = 1000;
    ASSERT_EQ(up(), 0) << err.str();

    caller = 1001;
    exec.calls.clear();
    EXPECT_EQ(down(), 1);
    EXPECT_TRUE(errSays("refusing to take down interface \"TarnvaleClient\": another user brought it up")) << err.str();
    EXPECT_EQ(status(), 1);
    EXPECT_TRUE(errSays("interface \"TarnvaleClient\" was brought up by another user")) << err.str();
    // The owner is compared before wg-quick or wg runs at all, and the record stays so that the
    // owner can still take the tunnel down.
    EXPECT_TRUE(exec.linesStartingWith("wg-quick").empty());
    EXPECT_TRUE(exec.linesStartingWith("wg show").empty());
    EXPECT_TRUE(std::filesystem::exists(record()));

    caller = 1000;
    out.str("");
    EXPECT_EQ(status(), 0) << err.str();
    EXPECT_EQ(nlohmann::json::parse(out.str())["exists"], true);
    // Root may do both although user 1000 brought the tunnel up. Status goes first because down
    // removes what it would report.
    caller = 0;
    EXPECT_EQ(status(), 0) << err.str();
    EXPECT_EQ(down(), 0) << err.str();
    EXPECT_FALSE(anyRecord());

    // A caller that cannot be told runs nothing.
    ctx->callerUid = []() -> Result<unsigned> { return Error("PKEXEC_UID is not a user id: \"x\""); };
    exec.calls.clear();
    // The tunnel is gone by now and the config is good, so all three would succeed for a known
    // caller. Exit status 1 therefore comes from the caller check alone.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"client-up", "--config", configPath, "--vpn-if", "TarnvaleClient"},
             {"client-down", "--vpn-if", "TarnvaleClient"},
             {"client-status", "--vpn-if", "TarnvaleClient"}}) {
        EXPECT_EQ(run(args), 1) << args[0];
    }
    EXPECT_TRUE(exec.calls.empty());
}

// The pkexec value wins over the sudo value, and the real user id counts only if neither is set. A
// value that is set but malformed is an error and is not passed over for the next source.
TEST(ClientCaller, PkexecThenSudoThenTheRealUser)
{
    struct Case {
        const char *pkexec;
        const char *sudo;
        unsigned real;
        std::optional<unsigned> caller; // none: an error
    };
    // nullptr is an unset variable and "" one that is set but empty. 4294967295 is the id -1 in 32
    // bits, which stands for no user. The failing rows have real id 0, so falling back to it would
    // have made the caller root.
    const std::vector<Case> cases = {
        {nullptr, nullptr, 0, 0u},         {nullptr, nullptr, 1000, 1000u}, {"1001", nullptr, 0, 1001u},
        {nullptr, "1002", 0, 1002u},       {"1001", "1002", 0, 1001u},      {"0", nullptr, 0, 0u},
        {"", nullptr, 0, std::nullopt},    {"-1", nullptr, 0, std::nullopt}, {"1e3", nullptr, 0, std::nullopt},
        {"4294967295", nullptr, 0, std::nullopt}, {nullptr, " 1000", 0, std::nullopt},
        {"99999999999999999999", nullptr, 0, std::nullopt},
    };
    for (const auto &c : cases) {
        const auto r = callerUidFrom(c.pkexec, c.sudo, c.real);
        // A null pointer cannot be made into a std::string, so an unset variable is shown as "-".
        SCOPED_TRACE(std::string(c.pkexec ? c.pkexec : "-") + " " + (c.sudo ? c.sudo : "-"));
        ASSERT_EQ(r.ok(), c.caller.has_value());
        if (r.ok()) {
            EXPECT_EQ(r.value(), *c.caller);
        }
    }
}

// With the kernel's interface index at hand (as the real helper has), up starts no ip run of its
// own: before wg-quick the name is free, after it the index comes from the kernel.
TEST_F(ClientTest, UpAsksTheKernelNotIpForTheInterfaceIndex)
{
    std::map<std::string, unsigned> kernel;
    // 0 means that no such interface exists. The count() keeps a lookup from adding the name to
    // the map.
    ctx->interfaceIndexOf = [&](const std::string &name) { return kernel.count(name) > 0 ? kernel[name] : 0u; };
    scriptLink(exec, "TarnvaleClient", "absent");
    // The name gets its index only when wg-quick up runs: a look before finds 0, a look after
    // finds 42. The fixture's hook gives the scripted ip answer index 7 in the same moment, so the
    // 42 in the owner file also shows which source was asked.
    onLine = [&](const std::string &line) {
        if (line == "wg-quick up " + record()) kernel["TarnvaleClient"] = 42;
    };
    ASSERT_EQ(up(), 0) << err.str();
    for (const auto &call : exec.calls) {
        EXPECT_EQ(call.line.rfind("ip ", 0), std::string::npos) << call.line;
    }
    EXPECT_NE(readFile(dir + "/client/TarnvaleClient.owner").find("ifindex 42"), std::string::npos);
    // The recorded index then tells the interface apart from a later one of the same name.
    kernel["TarnvaleClient"] = 43;
    // ip now reports an existing WireGuard interface, which leaves the difference between 43 and
    // the recorded 42 as the reason to refuse.
    scriptLink(exec, "TarnvaleClient", "wireguard");
    err.str("");
    EXPECT_EQ(down(), 1);
    EXPECT_NE(err.str().find("client-up did not bring it up"), std::string::npos) << err.str();
}

// The parts build on each other: a plain status, then ups that wait, re-add the peer, give up at
// once or do not wait, and last the dump parser alone. Each sets the dump reply or hook it needs,
// since those of the part before are still in place.
TEST_F(ClientTest, StatusSumsThePeersAndNeverLogsTheDump)
{
    scriptLink(exec, "TarnvaleClient", "absent");
    ASSERT_EQ(up(), 0);
    // The first line describes the interface. A peer line has eight fields separated by tabs, of
    // which the fifth to seventh are the last handshake and the bytes received and sent.
    exec.replies["wg show TarnvaleClient dump"] = {kKey + "\t" + kPeer + "\t0\toff\n" + kPeer +
                                                   "\t(none)\t203.0.113.7:51820\t100.64.0.0/10\t1714564790\t4120\t9032\t25\n"};
    out.str("");
    ASSERT_EQ(run({"client-status", "--vpn-if", "TarnvaleClient"}), 0) << err.str();
    // The whole text is compared, which fixes the order of the keys and the layout as well as the
    // values.
    EXPECT_EQ(out.str(), "{\n  \"vpn_if\": \"TarnvaleClient\",\n  \"exists\": true,\n  \"latest_handshake\": 1714564790,\n"
                         "  \"rx_bytes\": 4120,\n  \"tx_bytes\": 9032\n}\n");
    EXPECT_EQ(err.str().find(kKey), std::string::npos) << "the private key stays out of the log";

    // Up can wait for the first handshake and report it: the app then needs no status run.
    const std::string noHandshake = kKey + "\t" + kPeer + "\t0\toff\n" + kPeer + "\t(none)\t203.0.113.7:51820\t100.64.0.0/10\t0\t0\t148\t25\n";
    const std::string handshake = kKey + "\t" + kPeer + "\t0\toff\n" + kPeer + "\t(none)\t203.0.113.7:51820\t100.64.0.0/10\t1714564791\t92\t148\t25\n";
    int looks = 0;
    onLine = [&](const std::string &line) {
        // The counter moves only for dump runs, as && stops at any other line. The reply changes
        // while the third look is running, so that look already finds the handshake.
        if (line == "wg show TarnvaleClient dump" && ++looks == 3) exec.replies[line] = {handshake};
    };
    exec.replies["wg show TarnvaleClient dump"] = {noHandshake};
    out.str("");
    err.str("");
    ASSERT_EQ(run({"client-up", "--config", configPath, "--vpn-if", "TarnvaleClient", "--wait-handshake-ms", "1000"}), 0) << err.str();
    // Exactly three: two looks without a handshake, then the one that ends the wait.
    EXPECT_EQ(looks, 3);
    EXPECT_NE(out.str().find("\"latest_handshake\": 1714564791"), std::string::npos) << out.str();
    EXPECT_EQ(err.str().find(kKey), std::string::npos);
    // Unanswered for half a second (the node was still adding this peer): the peer is re-added
    // from the kept config, which sends a fresh initiation at once instead of in five seconds,
    // with the address the kernel holds (the config's may be a name wg would resolve again).
    exec.replies["wg show TarnvaleClient dump"] = {noHandshake};
    exec.replies["wg show TarnvaleClient endpoints"] = {kPeer + "\t203.0.113.8:51821\n"};
    exec.calls.clear();
    onLine = [&](const std::string &line) {
        // The handshake appears only once the peer is added again; a run that merely kept looking
        // would report 0.
        if (line.rfind("wg syncconf", 0) == 0) exec.replies["wg show TarnvaleClient dump"] = {handshake};
    };
    out.str("");
    ASSERT_EQ(run({"client-up", "--config", configPath, "--vpn-if", "TarnvaleClient", "--wait-handshake-ms", "3000"}), 0) << err.str();
    EXPECT_NE(out.str().find("\"latest_handshake\": 1714564791"), std::string::npos) << out.str();
    EXPECT_TRUE(exec.ran("wg set TarnvaleClient peer " + kPeer + " remove"));
    // The config goes to wg on standard input, so its text has to be taken from the recorded call,
    // not from the command line.
    const auto readd = std::find_if(exec.calls.begin(), exec.calls.end(),
                                    [](const auto &c) { return c.line == "wg syncconf TarnvaleClient /dev/stdin"; });
    ASSERT_NE(readd, exec.calls.end());
    EXPECT_NE(readd->input.find("PublicKey = " + kPeer), std::string::npos);
    EXPECT_EQ(readd->input.find("Address"), std::string::npos) << "wg-quick's own keys stay out";
    EXPECT_NE(readd->input.find("FwMark = "), std::string::npos) << "the client's own mark stays";
    EXPECT_NE(readd->input.find("\nEndpoint = 203.0.113.8:51821\n"), std::string::npos) << readd->input;
    EXPECT_EQ(err.str().find(kKey), std::string::npos) << "the private key stays out of the log";
    // A node that does not answer in time: the status says no handshake, and up still succeeds.
    exec.replies["wg show TarnvaleClient dump"] = {noHandshake};
    looks = 0;
    // This hook only counts. It leaves the reply without a handshake, so a wait of 0 ms has to end
    // after its single look.
    onLine = [&](const std::string &line) { looks += line == "wg show TarnvaleClient dump" ? 1 : 0; };
    out.str("");
    ASSERT_EQ(run({"client-up", "--config", configPath, "--vpn-if", "TarnvaleClient", "--wait-handshake-ms", "0"}), 0) << err.str();
    EXPECT_EQ(looks, 1);
    EXPECT_NE(out.str().find("\"latest_handshake\": 0"), std::string::npos) << out.str();
    // Without the flag, nothing is printed (and nothing waits).
    looks = 0;
    out.str("");
    ASSERT_EQ(up(), 0) << err.str();
    EXPECT_EQ(looks, 0);
    EXPECT_EQ(out.str(), "");

    // An empty dump lacks even the interface line. The last two have a word where the handshake
    // time belongs, and a peer line with too few fields.
    const std::vector<std::pair<std::string, bool>> dumps = {
        {kKey + "\tpub\t0\toff\n", true}, // no peer yet: no handshake, no bytes
        {"", false},
        {kKey + "\tpub\t0\toff\npeer\t(none)\t(none)\t(none)\tsoon\t1\t2\toff\n", false},
        {kKey + "\tpub\t0\toff\npeer\t1\t2\n", false},
    };
    for (const auto &[dump, ok] : dumps) {
        auto parsed = parseWgDump("TarnvaleClient", dump);
        EXPECT_EQ(parsed.ok(), ok) << dump;
        if (!parsed.ok()) {
            // The refused dumps begin with the private key, or are empty, so the error may not
            // quote the line it could not read.
            EXPECT_EQ(parsed.error().text().find(kKey), std::string::npos);
        }
    }
}

} // namespace
} // namespace tarnvale::helper::testing
