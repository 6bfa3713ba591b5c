// The commands through the command line, against a recording runner: dispatch and exit
// statuses, the order of kernel changes, forwarding bookkeeping, state contents, status
// reasons, diagnostics, and refusal of hostile input before anything runs.
#include "helper_fixture.h"
#include "text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>

namespace tarnvale::helper::testing {
namespace {

// Has no peer, so tests append [Peer] sections or single lines; the newline at the end keeps those
// on lines of their own. It also has no comment and no hook, which lets tests expect it back
// unchanged from the copy given to wg-quick. Address is the only key here that wg itself does not
// know.
const std::string kConfigText = "[Interface]\nPrivateKey = AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=\n"
                                "Address = 100.64.0.1/32\nListenPort = 51820\n";

// A recorded state with the exit service set up. Forwarding, gateway and config path keep their
// defaults, and tests set them where they matter. With empty outbound interface and range it
// describes a node without exit service.
ExitNodeState exitState(const std::string &vpnIf, const std::string &wanIf, const std::string &cidr,
                        bool breakout = false)
{
    ExitNodeState s;
    s.vpnIf = vpnIf;
    s.wanIf = wanIf;
    s.clientCidr = cidr;
    s.preferLocalExitBreakout = breakout;
    return s;
}

// Splits the log so that tests can tell its two kinds of line apart. A line with time and program
// name is cut to its message; any other line gets "| " in front. So "2024/05/01 12:00:00
// tarnvale-helper: error: x" becomes "error: x", and a plain "x" becomes "| x". A failing command
// ends with the plain error, which is why tests compare back() with text starting with "| ".
std::vector<std::string> logMessages(const std::string &err)
{
    std::vector<std::string> out;
    std::istringstream in(err);
    std::string line;
    // Only the shape of date and time is matched, so the result does not depend on the clock or
    // time zone.
    const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} tarnvale-helper: )");
    while (std::getline(in, line)) {
        std::smatch m;
        out.push_back(std::regex_search(line, m, prefix) ? std::string(m.suffix()) : "| " + line);
    }
    return out;
}

// Runs whole command lines against the recording executor and adds two helpers: one writes
// configs, the other starts the usual enable run. Most tests script the answers, run a command,
// then compare the recorded lines, the state file and the log.
class CommandsTest : public HelperFixture {
protected:
    // Returns the path to pass as --config. Writing the same name again replaces the text, as when
    // a node's config has changed. Without --vpn-if the file name less ".conf" becomes the
    // interface name.
    std::string writeConfig(const std::string &name, const std::string &text)
    {
        std::filesystem::create_directories(dir + "/cfg");
        const std::string path = dir + "/cfg/" + name;
        writeFile(path, text);
        return path;
    }

    // Enables the service for one client address from TarnvaleNode to eth0. Both interfaces are
    // named, so this run detects neither; further flags go at the end.
    int enable(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"enable-exit-node", "--vpn-if", "TarnvaleNode", "--wan-if", "eth0",
                                         "--client-cidr", "100.64.0.9/32"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args);
    }
};

// Exit status 2 is for a call without any command. Errors in a command give 1, as the next test
// shows.
TEST_F(CommandsTest, NoCommandPrintsUsageAndExitsTwo)
{
    EXPECT_EQ(run({}), 2);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "usage: tarnvale_linux_helper <command> [args]\n");
}

// The usage goes out plain, then the error comes once as a log line with its time and once plain.
TEST_F(CommandsTest, UnknownCommandPrintsUsageThenTheErrorTwice)
{
    EXPECT_EQ(run({"frobnicate", "--x"}), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(logMessages(err.str()), (std::vector<std::string>{
                                          "| usage: tarnvale_linux_helper <command> [args]",
                                          "error: unknown command \"frobnicate\"",
                                          "| unknown command \"frobnicate\"",
                                      }));
    EXPECT_TRUE(exec.calls.empty());
    EXPECT_EQ(run({"Status"}), 1) << "names are case-sensitive";
}

TEST_F(CommandsTest, StatusIgnoresFurtherWordsAndAliasesMatch)
{
    ASSERT_EQ(run({"status"}), 0);
    // The output of the bare command is the measure: further words and the longer name must give
    // the same bytes.
    const std::string plain = out.str();
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"status", "extra", "--words"}, {"get-exit-node-status"}}) {
        out.str("");
        EXPECT_EQ(run(args), 0);
        EXPECT_EQ(out.str(), plain);
    }
    out.str("");
    ASSERT_EQ(run({"collect-diagnostics"}), 0);
    EXPECT_NE(out.str().find("\"sysctl_ip_forward\""), std::string::npos);
}

// A machine without exit service is healthy, because no check applies to it. Empty texts are left
// out of the JSON and not printed as "", so just the flags remain.
TEST_F(CommandsTest, StatusOfAnUnconfiguredMachine)
{
    ASSERT_EQ(run({"status"}), 0);
    const auto j = nlohmann::ordered_json::parse(out.str());
    EXPECT_EQ(j["enabled"], false);
    EXPECT_EQ(j["healthy"], true);
    EXPECT_EQ(j["vpn_interface_detected"], false);
    EXPECT_FALSE(j.contains("error_reason"));
    EXPECT_FALSE(j.contains("vpn_if"));
    EXPECT_EQ(j.size(), 13u) << "all thirteen flags, no texts";
}

// The node's per-peer summary: only checked fields of the peer lines, never the interface line
// (the private key) nor raw output; only for the interface sync-node brought up.
TEST_F(CommandsTest, NodePeersPrintsOnlyCheckedPeerFieldsOfTheNodeInterface)
{
    const std::string privateKey = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
    const std::string peerA = "YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXowMTIzNDU=";
    const std::string peerB = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVowMTIzNDU=";
    // The first peer has numbers in all the fields that are read. The second never had a handshake
    // or an endpoint, which wg shows as 0 and (none), and this must pass as a normal peer.
    const std::string dump = privateKey + "\tPUBLIC\t51820\toff\n" + peerA +
                             "\t(none)\t10.77.0.3:40000\t100.64.0.9/32\t1700000000\t2048\t4096\t25\n" + peerB +
                             "\t(none)\t(none)\t100.64.0.10/32\t0\t0\t0\toff\n";

    ASSERT_EQ(run({"node-peers", "--vpn-if", "TarnvaleNode"}), 0) << err.str();
    EXPECT_EQ(nlohmann::ordered_json::parse(out.str()),
              nlohmann::ordered_json::parse(R"({"vpn_if":"TarnvaleNode","exists":false,"peers":[]})"))
        << "no node brought up: nothing read";
    // Without a recorded node the answer is given from the state alone, so wg is not even asked.
    EXPECT_TRUE(exec.calls.empty());

    // The interface name in the state is what makes TarnvaleNode the node's interface; exit
    // service is not needed for it.
    saveState(exitState("TarnvaleNode", "", ""));
    exec.replies["wg show TarnvaleNode dump"] = {dump};
    out.str("");
    ASSERT_EQ(run({"node-peers", "--vpn-if", "TarnvaleNode"}), 0) << err.str();
    const auto j = nlohmann::ordered_json::parse(out.str());
    EXPECT_EQ(j["exists"], true);
    ASSERT_EQ(j["peers"].size(), 2u);
    // The whole object is compared, so an endpoint, an address range or any other field added to
    // the output would fail here.
    EXPECT_EQ(j["peers"][0], (nlohmann::ordered_json{{"public_key", peerA}, {"latest_handshake", 1700000000},
                                                      {"rx_bytes", 2048}, {"tx_bytes", 4096}}));
    EXPECT_EQ(j["peers"][1]["latest_handshake"], 0);
    EXPECT_EQ(out.str().find(privateKey), std::string::npos);
    EXPECT_EQ(err.str().find(privateKey), std::string::npos);

    // Another interface than the node's is not read; a broken line is named, never quoted.
    out.str("");
    exec.calls.clear();
    // Asking for an interface other than the recorded one is no error: the command exits with 0
    // and says that it does not exist.
    ASSERT_EQ(run({"node-peers", "--vpn-if", "TarnvaleClient"}), 0);
    EXPECT_EQ(nlohmann::ordered_json::parse(out.str())["exists"], false);
    EXPECT_TRUE(exec.calls.empty());
    // The broken line itself holds the private key. The message may give its number, 2, but not
    // its text.
    exec.replies["wg show TarnvaleNode dump"] = {privateKey + "\tPUBLIC\t51820\toff\n" + privateKey + "\tjunk\n"};
    err.str("");
    EXPECT_EQ(run({"node-peers", "--vpn-if", "TarnvaleNode"}), 1);
    EXPECT_NE(err.str().find("unreadable peer line 2 in wg's dump"), std::string::npos) << err.str();
    EXPECT_EQ(err.str().find(privateKey), std::string::npos);
    // When wg fails, its output must stay out of the log as well, unlike that of wg-quick or nft,
    // whose text is put into the error.
    exec.replies["wg show TarnvaleNode dump"] = {privateKey + "\tsecret output", 1};
    err.str("");
    EXPECT_EQ(run({"node-peers", "--vpn-if", "TarnvaleNode"}), 1);
    EXPECT_EQ(err.str().find(privateKey), std::string::npos) << err.str();
    EXPECT_EQ(run({"node-peers", "--vpn-if", "bad name!"}), 1);
    EXPECT_EQ(run({"node-peers"}), 1);
}

// A flag that is given but holds only blanks or tabs counts as not given, in the separate form as
// well as after "=".
TEST_F(CommandsTest, RequiredFlagsCountBlanksAsMissing)
{
    EXPECT_EQ(run({"sync-node", "--config", "   "}), 1);
    EXPECT_EQ(logMessages(err.str()).back(), "| sync-node requires --config");
    err.str("");
    EXPECT_EQ(run({"enable-exit-node", "--vpn-if", "wg0", "--client-cidr= \t"}), 1);
    EXPECT_EQ(logMessages(err.str()).back(), "| enable-exit-node requires --client-cidr");
    EXPECT_TRUE(exec.calls.empty());
}

// The config is checked and copied first, then the interface is looked up, taken down and brought
// up again, both times with the same copy. The copy is gone afterwards, while the state keeps the
// caller's path.
TEST_F(CommandsTest, SyncNodeRestartsFromAPrivateCopyAndRecordsTheNode)
{
    const std::string path = writeConfig("TarnvaleNode.conf", kConfigText);
    std::string copyText;
    exec.onRun = [&](const std::string &line) {
        // Read while wg-quick would be running, since the helper deletes the copy afterwards.
        // "wg-quick up " has 12 characters, so substr(12) is the path.
        if (line.rfind("wg-quick up ", 0) == 0) copyText = readFile(line.substr(12));
    };
    scriptLink(exec, "TarnvaleNode", "wireguard");
    ASSERT_EQ(run({"sync-node", "--config", path}), 0) << err.str();
    EXPECT_EQ(out.str(), "");
    // An assertion and not an expectation, because the lines below index the calls.
    ASSERT_EQ(exec.calls.size(), 3u);
    EXPECT_EQ(exec.calls[0].line, "ip -d -j link show dev TarnvaleNode");
    // The six word characters are the part of the directory name that changes from run to run.
    const std::regex down("wg-quick down " + dir + "/tarnvale-helper\\.\\w{6}/TarnvaleNode\\.conf");
    EXPECT_TRUE(std::regex_match(exec.calls[1].line, down)) << exec.calls[1].line;
    // "wg-quick down" has 13 characters, so what is left starts with the blank before the path.
    // Adding it to "wg-quick up" demands the very same copy. Further below, substr(14) drops the
    // blank too.
    EXPECT_EQ(exec.calls[2].line, "wg-quick up" + exec.calls[1].line.substr(13));
    EXPECT_EQ(copyText, kConfigText);
    EXPECT_FALSE(std::filesystem::exists(exec.calls[1].line.substr(14))) << "copy removed afterwards";
    const auto messages = logMessages(err.str());
    EXPECT_EQ(messages.front(), "sync node vpn_if=TarnvaleNode config=" + path);

    auto s = loadState();
    EXPECT_EQ(s.vpnIf, "TarnvaleNode");
    EXPECT_EQ(s.configPath, path);
    // The whole file is compared: fields without a value are left out, and the time can be written
    // down here because the fixture's clock stands still.
    EXPECT_EQ(stateText(), "{\n  \"vpn_if\": \"TarnvaleNode\",\n  \"config_path\": \"" + path +
                               "\",\n  \"updated_at\": \"2024-05-01T12:00:00.5Z\"\n}");
}

// Peers that come and go change the running interface in place: the peers that stay keep their
// sessions and a new peer's first handshake is not lost to a restart. Anything wg-quick itself
// applies (an address), an interface this command did not bring up, or a failing update restarts.
TEST_F(CommandsTest, SyncNodeChangesPeersInPlaceAndRestartsForAnythingElse)
{
    // Each peer text starts with an empty line, so that the two can be appended to the config in
    // any combination.
    const std::string peerA = "\n[Peer]\nPublicKey = BBECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n"
                              "AllowedIPs = 100.64.0.7/32\nPersistentKeepalive = 25\n";
    // Has an IPv4 and an IPv6 range, as the routes of the two are asked for and added separately.
    const std::string peerB = "\n[Peer]\nPublicKey = CCECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n"
                              "AllowedIPs = 100.64.0.8/32, fd00::8/128\nPersistentKeepalive = 25\n";
    const std::string path = writeConfig("TarnvaleNode.conf", kConfigText + peerA);
    scriptLink(exec, "TarnvaleNode", "absent");
    ASSERT_EQ(run({"sync-node", "--config", path}), 0) << err.str();
    EXPECT_EQ(exec.linesStartingWith("wg-quick up").size(), 1u);

    // A peer joins: wg syncconf gets the config without wg-quick's keys; its addresses get routes
    // of their own unless they have one already (a broader route that covers them may go later).
    scriptLink(exec, "TarnvaleNode", "wireguard");
    exec.calls.clear();
    exec.replies["ip -4 route show dev TarnvaleNode match 100.64.0.8/32"] = {"100.64.0.0/10 scope link\n"};
    exec.replies["ip -6 route show dev TarnvaleNode match fd00::8/128"] = {"fd00::/8 scope link\n"};
    exec.replies["ip -4 route show table main exact 100.64.0.8/32 dev TarnvaleNode proto boot"] = {"100.64.0.8 scope link\n"};
    writeFile(path, kConfigText + peerA + peerB);
    ASSERT_EQ(run({"sync-node", "--config", path}), 0) << err.str();
    // No wg-quick at all: a restart would end the sessions of the peers that stay.
    EXPECT_TRUE(exec.linesStartingWith("wg-quick").empty());
    const auto syncs = exec.linesStartingWith("wg syncconf TarnvaleNode /dev/stdin");
    ASSERT_EQ(syncs.size(), 1u);
    const auto update = std::find_if(exec.calls.begin(), exec.calls.end(),
                                     [](const auto &c) { return c.line.rfind("wg syncconf", 0) == 0; });
    // Address is gone because wg syncconf knows only WireGuard's own keys. The private key and
    // port must remain, since syncconf sets the interface to what it is given.
    EXPECT_EQ(update->input, "[Interface]\nPrivateKey = AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=\n"
                             "ListenPort = 51820\n" + peerA + peerB);
    EXPECT_FALSE(exec.ran("ip -4 route add 100.64.0.8/32 dev TarnvaleNode"));
    EXPECT_TRUE(exec.ran("ip -6 route add fd00::8/128 dev TarnvaleNode"));
    EXPECT_EQ(loadState().configPath, path);

    // A peer leaves: its routes go with it.
    exec.calls.clear();
    writeFile(path, kConfigText + peerB);
    ASSERT_EQ(run({"sync-node", "--config", path}), 0) << err.str();
    EXPECT_EQ(exec.linesStartingWith("wg syncconf").size(), 1u);
    // "proto boot" is what ip gives a route that is added without a protocol, as the helper does
    // above. Naming it here keeps the deletion from hitting a route to the same address that
    // something else installed.
    EXPECT_TRUE(exec.ran("ip -4 route del 100.64.0.7/32 dev TarnvaleNode proto boot metric 0"));
    EXPECT_TRUE(exec.linesStartingWith("wg-quick").empty());

    struct Case {
        const char *what;
        std::function<void()> before;
        std::string text;
    };
    // What to do first, then the config to sync. The last row leaves the link in place but forgets
    // the state, so the interface no longer counts as brought up by this command and may not be
    // changed in place.
    const std::vector<Case> restarts = {
        {"another address", [] {}, std::regex_replace(kConfigText, std::regex("100.64.0.1/32"), "100.64.0.2/32") + peerB},
        {"a failing update",
         [&] { exec.replies["wg syncconf TarnvaleNode /dev/stdin"] = {"Unable to modify interface", 1}; },
         kConfigText + peerA},
        {"after a teardown", [&] { ASSERT_EQ(run({"teardown-node"}), 0); }, kConfigText + peerB},
    };
    for (const Case &c : restarts) {
        // Runs before the calls are cleared, so that the programs of the teardown itself are not
        // counted.
        c.before();
        exec.calls.clear();
        writeFile(path, c.text);
        ASSERT_EQ(run({"sync-node", "--config", path}), 0) << c.what << err.str();
        // Exactly one down and one up also holds for the failing update: the restart follows it
        // within the same command.
        EXPECT_EQ(exec.linesStartingWith("wg-quick down").size(), 1u) << c.what;
        EXPECT_EQ(exec.linesStartingWith("wg-quick up").size(), 1u) << c.what;
        // Without this the rows after the failing update would see it fail as well. Erasing a
        // reply that is not there does nothing.
        exec.replies.erase("wg syncconf TarnvaleNode /dev/stdin");
    }
}

// sync-node changes only the node's fields of the state and keeps what enable recorded. It writes
// them after wg-quick up has worked, so a failed run leaves the old record.
TEST_F(CommandsTest, SyncNodeKeepsOtherStateAndFailsWhenWgQuickUpFails)
{
    ExitNodeState before;
    before.clientCidr = "100.64.0.0/10";
    before.managedIpForward = true;
    saveState(before);
    scriptLink(exec, "TarnvaleNode", "absent");
    const std::string path = writeConfig("TarnvaleNode.conf", kConfigText);
    exec.onRun = [&](const std::string &line) {
        // The path of the copy is not known beforehand, so the failing reply is set up when the
        // line comes, before the executor looks for its reply.
        if (line.rfind("wg-quick up ", 0) == 0) exec.replies[line] = {"RTNETLINK answers: File exists", 1};
    };
    EXPECT_EQ(run({"sync-node", "--config", path, "--vpn-if", "node0"}), 1);
    EXPECT_EQ(logMessages(err.str()).back(), "| wg-quick failed: exit status 1 (RTNETLINK answers: File exists)");
    EXPECT_EQ(loadState().vpnIf, "") << "state untouched after a failed up";

    exec.onRun = nullptr;
    // The blanks around the name are trimmed, and the flag wins over the name taken from the file.
    ASSERT_EQ(run({"sync-node", "--config", path, "--vpn-if", " node0 "}), 0);
    auto s = loadState();
    EXPECT_EQ(s.vpnIf, "node0");
    EXPECT_EQ(s.clientCidr, "100.64.0.0/10");
    EXPECT_TRUE(s.managedIpForward);
}

// Three groups: configs refused for their text, files refused for their kind or name, and teardown
// with such files on record, which must still finish.
TEST_F(CommandsTest, ConfigsWithShellHooksOrOddFilesAreRefusedBeforeAnythingRuns)
{
    struct Case {
        const char *name;
        std::string text;
    };
    // Hook names are matched in any case, in any section and with or without blanks and tabs
    // around them. The last row passes the length 12 because a plain literal would end at the NUL
    // byte and lose the rest of the line.
    const std::vector<Case> hooks = {
        {"PostUp", kConfigText + "PostUp = touch /tmp/pwned\n"},
        {"lower case, no blanks", kConfigText + "preup=id\n"},
        {"in a peer section", kConfigText + "\n[Peer]\n  PreDown\t= x # note\n"},
        {"PostDown", kConfigText + "PostDown = x\n"},
        {"NUL byte", kConfigText + std::string("Post\0Up = x\n", 12)},
    };
    for (const auto &c : hooks) {
        const std::string path = writeConfig("TarnvaleNode.conf", c.text);
        err.str("");
        EXPECT_EQ(run({"sync-node", "--config", path}), 1) << c.name;
        EXPECT_NE(err.str().find("refusing WireGuard config"), std::string::npos) << c.name;
        // With the same config teardown succeeds, but no wg-quick run may come of it, as the check
        // after the loop shows.
        EXPECT_EQ(run({"teardown-node", "--config", path}), 0) << c.name;
    }
    EXPECT_TRUE(exec.linesStartingWith("wg-quick").empty()) << "a hook never reaches wg-quick";
    // A hook in a comment is harmless: wg-quick gets the text without comments.
    const std::string fine = writeConfig("TarnvaleNode.conf", kConfigText + "# PostUp = x\n");
    scriptLink(exec, "TarnvaleNode", "absent");
    std::string copyText;
    exec.onRun = [&](const std::string &line) {
        if (line.rfind("wg-quick up ", 0) == 0) copyText = readFile(line.substr(12));
    };
    EXPECT_EQ(run({"sync-node", "--config", fine}), 0) << err.str();
    EXPECT_EQ(copyText, kConfigText);
    exec.calls.clear();
    // Drops the state of the sync that just worked, so that the check below can show that none of
    // the refused files was recorded. The call returns a value only on an error.
    ASSERT_FALSE(store->remove().has_value());

    const std::string target = writeConfig("real.conf", kConfigText);
    // The link leads to a good config, so being a link is the only thing against it. Opening the
    // FIFO in the ordinary way would block until somebody writes to it, which would hang the test.
    std::filesystem::create_symlink(target, dir + "/cfg/link0.conf");
    std::filesystem::create_directories(dir + "/cfg/dir0.conf");
    ASSERT_EQ(::mkfifo((dir + "/cfg/fifo0.conf").c_str(), 0600), 0);
    // The last two names end in something other than ".conf", and are longer than the 15
    // characters that Linux allows an interface name.
    for (const char *name : {"link0.conf", "dir0.conf", "fifo0.conf", "missing0.conf", "not-a-conf.txt",
                             "name-longer-than-15.conf"}) {
        err.str("");
        EXPECT_EQ(run({"sync-node", "--config", dir + "/cfg/" + name}), 1) << name;
        EXPECT_NE(err.str().find("refusing WireGuard config"), std::string::npos) << name << err.str();
    }
    EXPECT_TRUE(exec.calls.empty());
    EXPECT_FALSE(stateExists());

    // teardown-node never hands such a file to wg-quick, but still completes: it deletes the
    // recorded WireGuard interface instead and forgets the state.
    scriptLink(exec, "TarnvaleNode", "wireguard");
    for (const char *name : {"missing0.conf", "not-a-conf.txt", "link0.conf", "fifo0.conf"}) {
        // The recorded path leads to something that must not be read, so the interface name is all
        // that teardown has left to work with.
        ExitNodeState s;
        s.vpnIf = "TarnvaleNode";
        s.configPath = dir + "/cfg/" + name;
        saveState(s);
        exec.calls.clear();
        EXPECT_EQ(run({"teardown-node"}), 0) << name;
        EXPECT_EQ(exec.lines(), (std::vector<std::string>{"ip -d -j link show dev TarnvaleNode",
                                                          "ip link delete dev TarnvaleNode"}))
            << name;
        EXPECT_FALSE(stateExists()) << name;
    }
}

// Four stages from nothing to a failing wg-quick. In each the command succeeds and no state is
// left at the end.
TEST_F(CommandsTest, TeardownNodeUsesFlagsThenStateAndForgetsEverything)
{
    // Nothing known: nothing runs, success.
    EXPECT_EQ(run({"teardown-node"}), 0);
    EXPECT_TRUE(exec.calls.empty());

    // Only an interface name: the interface is deleted.
    ExitNodeState s;
    s.vpnIf = "TarnvaleNode";
    saveState(s);
    scriptLink(exec, "TarnvaleNode", "wireguard");
    EXPECT_EQ(run({"teardown-node"}), 0);
    EXPECT_EQ(exec.lines(), (std::vector<std::string>{"ip -d -j link show dev TarnvaleNode",
                                                      "ip link delete dev TarnvaleNode"}));
    EXPECT_EQ(logMessages(err.str()).front(), "teardown node deleting interface vpn_if=TarnvaleNode");
    EXPECT_FALSE(stateExists());

    // A config path from the state: wg-quick down with the checked copy, then a look whether
    // the interface is gone.
    const std::string path = writeConfig("TarnvaleNode.conf", kConfigText);
    // With a config on record wg-quick goes first, because it also undoes what it set up beside
    // the link. The look afterwards decides whether ip has to delete the interface.
    s.configPath = path;
    saveState(s);
    scriptLink(exec, "TarnvaleNode", "absent");
    exec.calls.clear();
    err.str("");
    EXPECT_EQ(run({"teardown-node"}), 0);
    ASSERT_EQ(exec.calls.size(), 2u);
    // Only the beginning is compared, as the rest of the directory name is different in each run.
    EXPECT_EQ(exec.calls[0].line.rfind("wg-quick down " + dir + "/tarnvale-helper.", 0), 0u);
    EXPECT_EQ(exec.calls[1].line, "ip -d -j link show dev TarnvaleNode");
    EXPECT_EQ(logMessages(err.str()).front(), "teardown node vpn_if=TarnvaleNode config=" + path);
    EXPECT_FALSE(stateExists());

    // wg-quick down failed and left the interface: it is deleted all the same.
    saveState(s);
    scriptLink(exec, "TarnvaleNode", "wireguard");
    // A failing down is not the end: the link is still reported, so the helper has to fall back to
    // deleting it by name.
    exec.onRun = [&](const std::string &line) {
        if (line.rfind("wg-quick down ", 0) == 0) exec.replies[line] = {"wg-quick: some failure", 1};
    };
    exec.calls.clear();
    EXPECT_EQ(run({"teardown-node"}), 0);
    EXPECT_TRUE(exec.ran("ip link delete dev TarnvaleNode"));
    EXPECT_FALSE(stateExists());
}

// Exit service still on record (no disable ran, or one was killed) goes first, forwarding
// included; only then is the state forgotten.
TEST_F(CommandsTest, TeardownTakesOutExitServiceStillOnRecord)
{
    // The state of an enabled service with breakout, where forwarding was 0 before and the helper
    // turned it on. Each of these fields leads to a line in the list below.
    ExitNodeState s = exitState("TarnvaleNode", "eth0", "100.64.0.9/32", true);
    s.originalIpForward = "0";
    s.managedIpForward = true;
    saveState(s);
    scriptLink(exec, "TarnvaleNode", "wireguard");
    ASSERT_EQ(run({"teardown-node"}), 0) << err.str();
    // Routes, tables and rules go before the interface, since they name it or depend on it. The
    // last two lines are the same as for a node without exit service.
    EXPECT_EQ(exec.lines(), (std::vector<std::string>{
                                "ip -4 route del 100.64.0.9/32 dev TarnvaleNode proto static metric 50",
                                "nft delete table ip tarnvale_exit_nat",
                                "nft delete table inet tarnvale_exit_filter",
                                "ip -4 rule del pref 11000 from 100.64.0.9/32 lookup 51820",
                                "ip -4 route del table 51820 default dev eth0",
                                "sysctl -w net.ipv4.ip_forward=0",
                                "ip -d -j link show dev TarnvaleNode",
                                "ip link delete dev TarnvaleNode",
                            }));
    EXPECT_EQ(trimSpace(forward()), "0");
    EXPECT_FALSE(stateExists());
}

// Only a WireGuard interface is ever deleted: the kernel's kind, or a tun device that wg lists
// (a userspace implementation's). Anything else, or an answer that cannot be read, is kept.
TEST_F(CommandsTest, NodeCommandsDeleteOnlyWireGuardInterfaces)
{
    struct Case {
        const char *kind;
        bool wgListed;
        bool deleted;
    };
    // Kind as the kernel reports it, whether wg lists the interface, and whether it may be
    // deleted. An empty kind is an interface for which ip names none. Being listed by wg helps
    // only a tun device, so the veth row stays although it is listed.
    const std::vector<Case> cases = {
        {"wireguard", false, true}, {"tun", true, true}, {"tun", false, false},
        {"veth", true, false},      {"", false, false},  {"absent", false, false},
    };
    const std::string path = writeConfig("node0.conf", kConfigText);
    for (const auto &c : cases) {
        const std::string what = std::string(c.kind) + (c.wgListed ? " listed by wg" : "");
        // Replies of the row before must go too, or an interface listed there would still be
        // listed here.
        exec.replies.clear();
        exec.calls.clear();
        scriptLink(exec, "node0", c.kind, c.wgListed);
        // Leaving a foreign interface alone is a success for teardown, while sync-node below
        // refuses it with exit status 1.
        EXPECT_EQ(run({"teardown-node", "--vpn-if", "node0"}), 0) << what;
        EXPECT_EQ(exec.ran("ip link delete dev node0"), c.deleted) << what;

        // sync-node takes a WireGuard interface down first, skips the down for a missing one
        // and refuses to touch anything else.
        exec.calls.clear();
        err.str("");
        // True for an interface that exists but is not WireGuard. An absent one is no obstacle:
        // sync-node then skips the down and still runs one up.
        const bool other = !c.deleted && std::string(c.kind) != "absent";
        EXPECT_EQ(run({"sync-node", "--config", path}), other ? 1 : 0) << what;
        EXPECT_EQ(exec.linesStartingWith("wg-quick down").size(), c.deleted ? 1u : 0u) << what;
        EXPECT_EQ(exec.linesStartingWith("wg-quick up").size(), other ? 0u : 1u) << what;
        if (other) {
            EXPECT_EQ(logMessages(err.str()).back(), "| refusing to replace interface \"node0\": not a WireGuard interface")
                << what;
        }
    }
    // An unreadable answer from ip counts as "not WireGuard".
    exec.replies.clear();
    exec.calls.clear();
    // The JSON breaks off in the middle, so no kind can be read from it.
    exec.replies["ip -d -j link show dev node0"] = {"[{\"ifname\":"};
    EXPECT_EQ(run({"teardown-node", "--vpn-if", "node0"}), 0);
    EXPECT_FALSE(exec.ran("ip link delete dev node0"));
}

// The order matters: the gateway has to be known before the breakout route, that route stands
// before the rule that leads traffic to its table, and the old tables go right before the new rule
// set is loaded. The checks for the printed status come last.
TEST_F(CommandsTest, EnableInstallsInOrderAndPrintsTheHealthyStatus)
{
    scriptHealthyMachine(exec);
    ASSERT_EQ(enable({"--physical-ip", "192.168.1.20", "--prefer-local-exit-breakout"}), 0) << err.str();
    auto installs = exec.lines();
    // Drop the status checks that follow the installation.
    installs.resize(std::find(installs.begin(), installs.end(), "nft -f -") - installs.begin() + 1);
    EXPECT_EQ(installs, (std::vector<std::string>{
                            "ip -o -4 route show default",
                            "ip -4 route replace 100.64.0.9/32 dev TarnvaleNode proto static metric 50",
                            "ip -4 route replace table 51820 default via 192.168.1.1 dev eth0 src 192.168.1.20",
                            "ip -4 rule add pref 11000 from 100.64.0.9/32 lookup 51820",
                            "nft delete table ip tarnvale_exit_nat",
                            "nft delete table inet tarnvale_exit_filter",
                            "nft -f -",
                        }));
    // The shortened list is a beginning of the recorded calls, so its last index is also that of
    // the call that loaded the rules.
    const auto &load = exec.calls[installs.size() - 1];
    EXPECT_TRUE(load.hasInput);
    // The rules go in by standard input. This one limits masquerading to the client range leaving
    // through the outbound interface.
    EXPECT_NE(load.input.find("oifname \"eth0\" ip saddr 100.64.0.9/32 counter masquerade\n"), std::string::npos);
    const auto messages = logMessages(err.str());
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "enable exit node vpn_if=TarnvaleNode wan_if=eth0 client_cidr=100.64.0.9/32"),
              messages.end());

    // Parsing the whole output also shows that nothing but the status was printed; log lines go to
    // the other stream.
    const auto j = nlohmann::ordered_json::parse(out.str());
    EXPECT_EQ(j["healthy"], true);
    EXPECT_EQ(j["breakout_routing_configured"], true);
    EXPECT_EQ(j["physical_ip"], "192.168.1.20");
    EXPECT_EQ(j["breakout_gateway"], "192.168.1.1");
    auto s = loadState();
    EXPECT_EQ(s.wanIf, "eth0");
    // The address given as --physical-ip becomes the source of the breakout route, and it is
    // recorded so that status can find that route again.
    EXPECT_EQ(s.breakoutSource, "192.168.1.20");
    EXPECT_TRUE(s.preferLocalExitBreakout);
}

// Neither interface is given, so wg is asked for the first and the default route for the second,
// in that order. What was found is recorded like a flag's value.
TEST_F(CommandsTest, EnableWithoutBreakoutDetectsTheOutboundInterface)
{
    scriptHealthyMachine(exec);
    ASSERT_EQ(run({"enable-exit-node", "--client-cidr", "100.64.0.9/32"}), 0) << err.str();
    EXPECT_EQ(exec.calls[0].line, "wg show interfaces");
    EXPECT_EQ(exec.calls[1].line, "ip -o route show default");
    auto s = loadState();
    EXPECT_EQ(s.vpnIf, "TarnvaleNode");
    EXPECT_EQ(s.wanIf, "eth0");
    EXPECT_EQ(s.breakoutGateway, "");
    EXPECT_FALSE(s.preferLocalExitBreakout);
}

// Whatever step fails, the run takes out what it installed itself, restores the forwarding
// switch it turned on, and leaves the state file as it was.
TEST_F(CommandsTest, FailedEnableRemovesWhatItInstalled)
{
    // All the undo steps in the order they must run, with the last installed going first and
    // forwarding at the very end. The cases take the end of this list that fits how far they got.
    const std::vector<std::string> undoAll = {
        "nft delete table ip tarnvale_exit_nat",
        "nft delete table inet tarnvale_exit_filter",
        "ip -4 rule del pref 11000 from 100.64.0.9/32 lookup 51820",
        "ip -4 route del table 51820 default dev eth0",
        "ip -4 route del 100.64.0.9/32 dev TarnvaleNode proto static metric 50",
        "sysctl -w net.ipv4.ip_forward=0",
    };
    struct Case {
        const char *name;
        std::string failing;
        std::string error;
        std::vector<std::string> undo;
    };
    // Failing program, expected error, expected undo. A refused rule set or a failed check needs
    // the whole list. A refused breakout rule comes before nft, so the first two lines drop out. A
    // refused client route leaves only forwarding to turn back.
    const std::vector<Case> cases = {
        {"unhealthy after installing", "nft list table ip tarnvale_exit_nat",
         "exit node validation failed: missing NAT", undoAll},
        {"rule set refused", "nft -f -", "nft failed: exit status 1 (boom)", undoAll},
        {"breakout rule refused", "ip -4 rule add pref 11000 from 100.64.0.9/32 lookup 51820",
         "ip failed: exit status 1 (boom)", {undoAll.begin() + 2, undoAll.end()}},
        {"client route refused", "ip -4 route replace 100.64.0.9/32 dev TarnvaleNode proto static metric 50",
         "ip failed: exit status 1 (boom)", {undoAll.back()}},
    };
    ExitNodeState node;
    node.vpnIf = "TarnvaleNode";
    node.configPath = "/x/TarnvaleNode.conf";
    saveState(node);
    // The state holds a node but no exit service. It must be the same text after each failure, so
    // the record that enable writes beforehand has to be taken back too.
    const std::string before = stateText();
    for (const auto &c : cases) {
        exec.replies.clear();
        exec.calls.clear();
        scriptHealthyMachine(exec);
        // Put in after the healthy answers, so that it replaces just the one reply this row is
        // about.
        exec.replies[c.failing] = {"boom", 1};
        // Each row starts with forwarding off; otherwise there would be nothing to restore and no
        // sysctl line at the end.
        setForward("0");
        err.str("");
        EXPECT_EQ(enable({"--prefer-local-exit-breakout"}), 1) << c.name;
        EXPECT_EQ(logMessages(err.str()).back(), "| " + c.error) << c.name;
        const auto lines = exec.lines();
        ASSERT_GE(lines.size(), c.undo.size()) << c.name;
        // Only the end of the calls is compared, as the steps before it depend on how far the run
        // got. The assertion above keeps the iterator from going past the beginning.
        EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(c.undo.size()), lines.end()),
                  c.undo)
            << c.name;
        EXPECT_EQ(trimSpace(forward()), "0") << c.name;
        EXPECT_EQ(stateText(), before) << c.name;
        EXPECT_EQ(out.str(), "") << c.name;
    }
}

// What a run is about to change is on record before it changes it, so that a run killed at any
// point leaves a state that disable and teardown undo: at each program that changes the
// kernel, the state file already holds what the whole run ends with.
TEST_F(CommandsTest, EnableRecordsEachChangeBeforeMakingIt)
{
    scriptHealthyMachine(exec);
    ExitNodeState node;
    node.vpnIf = "TarnvaleNode";
    node.configPath = "/x/TarnvaleNode.conf";
    saveState(node);
    setForward("0");
    // The programs that add something to the kernel in this run, forwarding included. Deleting old
    // tables and asking questions are not in the list.
    const std::vector<std::string> changes = {
        "sysctl -w net.ipv4.ip_forward=1",
        "ip -4 route replace 100.64.0.9/32 dev TarnvaleNode proto static metric 50",
        "ip -4 route replace table 51820 default via 192.168.1.1 dev eth0 src 192.168.1.20",
        "ip -4 rule add pref 11000 from 100.64.0.9/32 lookup 51820",
        "nft -f -",
    };
    std::map<std::string, ExitNodeState> onRecord;
    // Keeps the hook that was there before and calls it afterwards. Setting exec.onRun replaces
    // that hook, and what it does for the fixture would be lost. It is copied in the capture,
    // before the assignment takes effect.
    exec.onRun = [&, flip = exec.onRun](const std::string &line) {
        // Reads the state file at the moment the program would run, before its effect.
        if (std::find(changes.begin(), changes.end(), line) != changes.end()) onRecord[line] = loadState();
        flip(line);
    };
    ASSERT_EQ(enable({"--physical-ip", "192.168.1.20", "--prefer-local-exit-breakout"}), 0) << err.str();
    const ExitNodeState final = loadState();
    EXPECT_EQ(final.originalIpForward, "0");
    EXPECT_TRUE(final.managedIpForward);
    EXPECT_EQ(final.configPath, "/x/TarnvaleNode.conf");
    for (const auto &line : changes) {
        // Shows that the line really ran; operator[] below would otherwise compare an empty state.
        ASSERT_EQ(onRecord.count(line), 1u) << line;
        // The full state must be there even at the first change. A run killed right after the
        // sysctl line already leaves the ranges and interfaces that the later steps would have
        // used.
        EXPECT_EQ(onRecord[line], final) << line;
    }
}

// Another range or interface than the recorded one: the recorded route goes before its record.
TEST_F(CommandsTest, EnableWithAnotherRangeTakesOutTheRecordedRouteFirst)
{
    scriptHealthyMachine(exec);
    saveState(exitState("TarnvaleNode", "eth0", "100.64.0.0/10"));
    std::string onRecord;
    exec.onRun = [&](const std::string &line) {
        // If the new range were written first, a run killed at this point would leave the old
        // route with nothing on record that leads to it.
        if (line.rfind("ip -4 route del ", 0) == 0) onRecord = loadState().clientCidr;
    };
    ASSERT_EQ(enable(), 0) << err.str();
    // The very first call, so the old route goes before anything new is looked up or installed.
    EXPECT_EQ(exec.calls.front().line, "ip -4 route del 100.64.0.0/10 dev TarnvaleNode proto static metric 50");
    EXPECT_EQ(onRecord, "100.64.0.0/10");
    EXPECT_EQ(loadState().clientCidr, "100.64.0.9/32");

    exec.calls.clear();
    ASSERT_EQ(enable(), 0) << "the same route is replaced in place";
    EXPECT_TRUE(exec.linesStartingWith("ip -4 route del").empty());
}

// Forwarding that could not be turned back off stays on record, whichever command tried, so
// that the next disable tries again; the commands still succeed.
TEST_F(CommandsTest, ForwardingThatCannotBeTurnedBackOffStaysOnRecord)
{
    scriptHealthyMachine(exec);
    // Turning forwarding off keeps failing until this reply is erased near the end. Turning it on
    // is a different line and still works.
    exec.replies["sysctl -w net.ipv4.ip_forward=0"] = {"sysctl: permission denied", 1};
    setForward("0");
    exec.replies["nft -f -"] = {"boom", 1};
    // nft refuses the rules, and then the undo cannot turn forwarding off. The command fails
    // because of nft; the sysctl failure decides what stays in the state.
    EXPECT_EQ(enable(), 1);
    auto s = loadState();
    EXPECT_EQ(s.clientCidr, "100.64.0.9/32") << "the failed run stays on record";
    EXPECT_TRUE(s.managedIpForward);

    exec.replies.erase("nft -f -");
    // The switch still reads 1 from the failed run, yet the recorded 0 must survive this enable,
    // or nothing would know that it was off before.
    ASSERT_EQ(enable(), 0);
    ASSERT_EQ(run({"disable-exit-node"}), 0);
    s = loadState();
    // The service itself is gone from the record. Only the two forwarding fields stay, because
    // they are still to be undone.
    EXPECT_EQ(s.clientCidr, "");
    EXPECT_EQ(s.originalIpForward, "0");
    EXPECT_TRUE(s.managedIpForward);

    scriptLink(exec, "TarnvaleNode", "absent");
    ASSERT_EQ(run({"teardown-node"}), 0);
    // Teardown forgets the node but not these two fields, so the file stays with them and its
    // time.
    EXPECT_EQ(stateText(), "{\n  \"original_ip_forward\": \"0\",\n  \"managed_ip_forward\": true,\n"
                           "  \"updated_at\": \"2024-05-01T12:00:00.5Z\"\n}");

    exec.replies.erase("sysctl -w net.ipv4.ip_forward=0");
    exec.calls.clear();
    // With sysctl working again a plain disable finishes the job. Nothing is left to record after
    // that, and the file goes.
    ASSERT_EQ(run({"disable-exit-node"}), 0);
    EXPECT_TRUE(exec.ran("sysctl -w net.ipv4.ip_forward=0"));
    EXPECT_FALSE(stateExists());
}

// Forwarding is on from the start here. The failed run must not turn it off, as other services may
// need it, and since no state was there before none may be there afterwards.
TEST_F(CommandsTest, FailedEnableLeavesForwardingItDidNotTurnOn)
{
    scriptHealthyMachine(exec);
    exec.replies["nft -f -"] = {"Error: syntax error", 1};
    EXPECT_EQ(enable(), 1);
    EXPECT_TRUE(exec.linesStartingWith("sysctl").empty());
    EXPECT_EQ(trimSpace(forward()), "1");
    EXPECT_FALSE(stateExists());
}

// Off, enable, enable again, disable. The second enable reads 1; if it recorded that, disable
// would no longer bring back the 0 of the beginning.
TEST_F(CommandsTest, ForwardingSwitchIsRecordedOnceAndRestored)
{
    scriptHealthyMachine(exec);
    setForward("0");
    ASSERT_EQ(enable(), 0) << err.str();
    EXPECT_TRUE(exec.ran("sysctl -w net.ipv4.ip_forward=1"));
    EXPECT_EQ(loadState().originalIpForward, "0");
    EXPECT_TRUE(loadState().managedIpForward);

    exec.calls.clear();
    ASSERT_EQ(enable(), 0) << "switch is now 1";
    EXPECT_TRUE(exec.linesStartingWith("sysctl").empty());
    EXPECT_EQ(loadState().originalIpForward, "0") << "the first value read is kept";

    exec.calls.clear();
    ASSERT_EQ(run({"disable-exit-node"}), 0);
    EXPECT_EQ(exec.linesStartingWith("sysctl"), std::vector<std::string>{"sysctl -w net.ipv4.ip_forward=0"});
    EXPECT_EQ(trimSpace(forward()), "0");
}

// Forwarding that was on already is not recorded as managed, so disable has no reason to touch it.
TEST_F(CommandsTest, ForwardingAlreadyOnIsLeftAlone)
{
    scriptHealthyMachine(exec);
    setForward("1");
    ASSERT_EQ(enable(), 0);
    EXPECT_TRUE(exec.linesStartingWith("sysctl").empty());
    EXPECT_EQ(loadState().originalIpForward, "");
    EXPECT_FALSE(loadState().managedIpForward);
    ASSERT_EQ(run({"disable-exit-node"}), 0);
    EXPECT_TRUE(exec.linesStartingWith("sysctl").empty());
    EXPECT_EQ(trimSpace(forward()), "1");
}

// Managed forwarding means that the helper turned it on, so it must have been off: 0 is right even
// if the value read was not kept.
TEST_F(CommandsTest, ManagedForwardingWithoutRecordedValueRestoresZero)
{
    ExitNodeState s;
    s.vpnIf = "TarnvaleNode";
    s.managedIpForward = true;
    saveState(s);
    ASSERT_EQ(run({"disable-exit-node"}), 0);
    EXPECT_TRUE(exec.ran("sysctl -w net.ipv4.ip_forward=0"));
}

// If the switch cannot be read, enable stops before it changes a route, since it could not know
// what to restore. The status commands fail and print nothing, not even a status with a guessed
// value.
TEST_F(CommandsTest, UnreadableForwardingSwitchFailsEnableAndStatus)
{
    scriptHealthyMachine(exec);
    std::filesystem::remove(forwardPath);
    EXPECT_EQ(enable(), 1);
    EXPECT_TRUE(exec.linesStartingWith("ip -4 route replace").empty());
    EXPECT_EQ(run({"status"}), 1);
    EXPECT_EQ(run({"validate-nat"}), 1);
    EXPECT_EQ(out.str(), "");
}

// Without a state no range or interface is known, so no route or rule can be named. The two tables
// have fixed names and can be deleted at any time. Further words are ignored, as status does.
TEST_F(CommandsTest, DisableWithoutStateOnlyRemoves)
{
    ASSERT_EQ(run({"disable-exit-node", "ignored", "--args"}), 0);
    EXPECT_EQ(exec.lines(), (std::vector<std::string>{
                                "nft delete table ip tarnvale_exit_nat",
                                "nft delete table inet tarnvale_exit_filter",
                            }));
    EXPECT_FALSE(stateExists());
    EXPECT_EQ(out.str(), "");
}

// Undoes everything that enable installed, while the node's name and config path stay for a later
// teardown. The physical address is kept too. No sysctl line is expected, as forwarding was on
// before.
TEST_F(CommandsTest, DisableAfterEnableKeepsOnlyTheNodeFields)
{
    scriptHealthyMachine(exec);
    ExitNodeState s;
    s.vpnIf = "TarnvaleNode";
    s.configPath = "/x/TarnvaleNode.conf";
    saveState(s);
    ASSERT_EQ(enable({"--physical-ip", "192.168.1.20", "--prefer-local-exit-breakout"}), 0);
    exec.calls.clear();
    // Removal failures do not stop the others.
    exec.replies["nft delete table ip tarnvale_exit_nat"] = {"Error: No such file or directory", 1};
    ASSERT_EQ(run({"disable-exit-node"}), 0);
    // The line after the failing one is still there, and so are the rule and the breakout route.
    EXPECT_EQ(exec.lines(), (std::vector<std::string>{
                                "ip -4 route del 100.64.0.9/32 dev TarnvaleNode proto static metric 50",
                                "nft delete table ip tarnvale_exit_nat",
                                "nft delete table inet tarnvale_exit_filter",
                                "ip -4 rule del pref 11000 from 100.64.0.9/32 lookup 51820",
                                "ip -4 route del table 51820 default dev eth0",
                            }));
    // Compared as text, so that any field of the exit service left over, even an empty one, would
    // show.
    EXPECT_EQ(stateText(), "{\n  \"vpn_if\": \"TarnvaleNode\",\n  \"config_path\": \"/x/TarnvaleNode.conf\",\n"
                           "  \"physical_ip\": \"192.168.1.20\",\n  \"updated_at\": \"2024-05-01T12:00:00.5Z\"\n}");
}

TEST_F(CommandsTest, HostileValuesAreRefusedBeforeAnythingRuns)
{
    const std::vector<std::vector<std::string>> cases = {
        {"enable-exit-node", "--vpn-if", "x\" ; flush ruleset ; \"", "--client-cidr", "100.64.0.0/10"},
        {"enable-exit-node", "--wan-if", "eth0\"}", "--client-cidr", "100.64.0.0/10"},
        {"enable-exit-node", "--wan-if", "a/b", "--client-cidr", "100.64.0.0/10"},
        {"enable-exit-node", "--wan-if", "e*", "--client-cidr", "100.64.0.0/10"},
        {"enable-exit-node", "--vpn-if", "wg\\*", "--client-cidr", "100.64.0.0/10"},
        {"teardown-node", "--vpn-if", "*"},
        {"enable-exit-node", "--client-cidr", "100.64.0.0/10 drop"},
        {"enable-exit-node", "--client-cidr", "100.64.0.0/10;"},
        {"enable-exit-node", "--client-cidr", "100.64.0.9/10"},
        // A range this wide would route the machine's own traffic into the tunnel.
        {"enable-exit-node", "--client-cidr", "0.0.0.0/0"},
        {"enable-exit-node", "--client-cidr", "0.0.0.0/1"},
        {"enable-exit-node", "--client-cidr", "100.0.0.0/7"},
        {"enable-exit-node", "--client-cidr", "100.64.0.0/10", "--physical-ip", "192.168.1.300"},
        {"sync-node", "--config", "/x/TarnvaleNode.conf", "--vpn-if", "bad name"},
        {"teardown-node", "--vpn-if", "sixteen-chars-xx"},
    };
    // With a node on record, a teardown that ignored its bad flag would find something to take
    // down, and the state would change.
    ExitNodeState node;
    node.vpnIf = "TarnvaleNode";
    node.configPath = "/x/TarnvaleNode.conf";
    saveState(node);
    const std::string before = stateText();
    for (const auto &args : cases) {
        err.str("");
        EXPECT_EQ(run(args), 1) << args[2];
        // The text names a flag, so the refusal comes from checking the values and not from a
        // later step, such as opening a config that does not exist.
        EXPECT_NE(err.str().find("invalid --"), std::string::npos) << err.str();
        EXPECT_TRUE(exec.calls.empty()) << args[2];
    }
    EXPECT_EQ(stateText(), before);
}

// Values that the helper finds out itself go through the same check as flags, because they end up
// in the same rules. Only the outbound interface is left to detect here.
TEST_F(CommandsTest, DetectedNamesAreCheckedBeforeTheyReachTheRuleSet)
{
    scriptHealthyMachine(exec);
    exec.replies["ip -o route show default"] = {"default via 1.1.1.1 dev e\"th0\n"};
    EXPECT_EQ(run({"enable-exit-node", "--vpn-if", "TarnvaleNode", "--client-cidr", "100.64.0.9/32"}), 1);
    // The quote inside the name is escaped in the message, so the log shows where the name ends.
    EXPECT_NE(err.str().find("detected outbound interface \"e\\\"th0\""), std::string::npos) << err.str();
    EXPECT_TRUE(exec.linesStartingWith("ip -4 route replace").empty());
    EXPECT_TRUE(exec.linesStartingWith("sysctl").empty());
}

// Each row breaks its own check and every check after it; the reported reason is always the
// row's, which proves the order in which reasons are tested.
TEST_F(CommandsTest, StatusReportsTheFirstFailingCheck)
{
    using Break = std::function<void(ExitNodeState &, RecordingExecutor &)>;
    // A reason and how to bring it about, in the order the checks are made. A detection fails only
    // if the recorded name is emptied and the program finds nothing either, which is why two of
    // the rows do both.
    const std::vector<std::pair<std::string, Break>> rows = {
        {"forwarding off", [this](auto &, auto &) { setForward("0"); }},
        {"vpn interface not detected",
         [](auto &s, auto &e) { s.vpnIf = ""; e.replies["wg show interfaces"] = {""}; }},
        {"vpn interface is down",
         [](auto &, auto &e) { e.replies["ip -o link show dev TarnvaleNode"] = {"5: TarnvaleNode: <POINTOPOINT,NOARP> state DOWN"}; }},
        {"outbound interface not detected",
         [](auto &s, auto &e) { s.wanIf = ""; e.replies["ip -o route show default"] = {""}; }},
        {"outbound interface is down",
         [](auto &, auto &e) { e.replies["ip -o link show dev eth0"] = {"", 1}; }},
        {"missing breakout routing",
         [](auto &, auto &e) { e.replies["ip -4 rule show"] = {"0:\tfrom all lookup local"}; }},
        {"missing NAT",
         [](auto &, auto &e) { e.replies["nft list table ip tarnvale_exit_nat"] = {"Error: No such file or directory", 1}; }},
        {"missing forward rules",
         [](auto &, auto &e) { e.replies["nft list table inet tarnvale_exit_filter"] = {"Error: No such file or directory", 1}; }},
        {"route mismatch", [](auto &, auto &e) { e.replies["ip -4 route show 100.64.0.9/32"] = {""}; }},
    };
    // Pass i breaks the rows from i to the last. With i = 3 the tunnel interface is fine, but the
    // outbound interface and all after it are broken, so "outbound interface not detected" must be
    // reported. The extra pass at the end breaks nothing and must be healthy.
    for (size_t i = 0; i <= rows.size(); ++i) {
        exec.replies.clear();
        scriptHealthyMachine(exec);
        setForward("1");
        // Breakout is preferred, as its row would have no effect otherwise.
        ExitNodeState s = exitState("TarnvaleNode", "eth0", "100.64.0.9/32", true);
        for (size_t k = i; k < rows.size(); ++k) rows[k].second(s, exec);
        saveState(s);
        out.str("");
        ASSERT_EQ(run({"status"}), 0);
        const auto j = nlohmann::ordered_json::parse(out.str());
        if (i == rows.size()) {
            EXPECT_EQ(j["healthy"], true);
            EXPECT_FALSE(j.contains("error_reason"));
        } else {
            EXPECT_EQ(j["healthy"], false) << rows[i].first;
            // value() gives "" if the key is absent, so a wrong result fails the comparison and
            // does not throw.
            EXPECT_EQ(j.value("error_reason", ""), rows[i].first);
        }
    }
}

// The same lack of a breakout rule that makes the table above report "missing breakout routing".
// Without the preference it must not count.
TEST_F(CommandsTest, BreakoutOnlyMattersWhenPreferred)
{
    scriptHealthyMachine(exec);
    exec.replies["ip -4 rule show"] = {"0:\tfrom all lookup local"};
    ExitNodeState s = exitState("TarnvaleNode", "eth0", "100.64.0.9/32");
    saveState(s);
    ASSERT_EQ(run({"status"}), 0);
    EXPECT_EQ(nlohmann::ordered_json::parse(out.str())["healthy"], true);
}

// These small reports have their keys in alphabetical order and print error_reason even when it is
// empty, unlike status, which leaves it out. The texts are compared whole to hold both.
TEST_F(CommandsTest, ValidationCommandsPrintSortedKeys)
{
    scriptHealthyMachine(exec);
    saveState(exitState("TarnvaleNode", "eth0", "100.64.0.9/32"));
    ASSERT_EQ(run({"validate-nat"}), 0);
    EXPECT_EQ(out.str(), "{\n  \"client_cidr\": \"100.64.0.9/32\",\n  \"client_cidr_match\": true,\n"
                         "  \"error_reason\": \"\",\n  \"nat_valid\": true,\n  \"wan_if\": \"eth0\"\n}\n");
    out.str("");
    // Turns off just the switch. The rules and the route are still reported as valid, so each flag
    // stands for its own check while forwarding_valid is their sum.
    setForward("0");
    ASSERT_EQ(run({"validate-forwarding"}), 0);
    EXPECT_EQ(out.str(), "{\n  \"error_reason\": \"forwarding off\",\n  \"forward_rules_valid\": true,\n"
                         "  \"forwarding_valid\": false,\n  \"ip_forward_enabled\": false,\n"
                         "  \"route_installed\": true,\n  \"vpn_if\": \"TarnvaleNode\",\n  \"wan_if\": \"eth0\"\n}\n");
    out.str("");
    ASSERT_EQ(run({"detect-outbound-interface"}), 0);
    EXPECT_EQ(out.str(), "{\n  \"outbound_interface\": \"eth0\"\n}\n");
    exec.replies["ip -o route show default"] = {""};
    EXPECT_EQ(run({"detect-outbound-interface"}), 1);
    EXPECT_EQ(logMessages(err.str()).back(), "| no outbound interface detected");
}

// Diagnostics must be of use on a broken machine, so a listing that fails does not fail the
// command. Its error text goes into the report where the listing would be.
TEST_F(CommandsTest, DiagnosticsKeepFailingListingsAndAskWgForAll)
{
    // No WireGuard interface is found, so handshakes and transfer are asked for all interfaces and
    // not for one by name.
    exec.replies["wg show interfaces"] = {""};
    exec.replies["nft list table ip tarnvale_exit_nat"] = {"Error: No such file or directory\nlist table ip tarnvale_exit_nat", 1};
    exec.replies["ip -4 route show table all"] = {"default via 10.0.0.1 dev eth0\n"};
    exec.replies["ip -o route show default"] = {"default via 10.0.0.1 dev eth0\n"};
    ASSERT_EQ(run({"diagnostics"}), 0);
    EXPECT_TRUE(exec.ran("wg show all latest-handshakes"));
    EXPECT_TRUE(exec.ran("wg show all transfer"));
    const auto j = nlohmann::ordered_json::parse(out.str());
    std::vector<std::string> keys;
    // ordered_json keeps the keys as they were printed; plain json would sort them and hide a
    // change of order.
    for (const auto &[k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "sysctl_ip_forward", "detected_outbound_interface",
                                              "app_managed_ruleset", "routes", "latest_handshakes", "transfer"}));
    EXPECT_EQ(j["app_managed_ruleset"]["nat"], "Error: No such file or directory\nlist table ip tarnvale_exit_nat");
    // Inside this object the order is alphabetical again: "filter" comes before "nat".
    EXPECT_EQ(j["app_managed_ruleset"].begin().key(), "filter");
    EXPECT_EQ(j["sysctl_ip_forward"], "1");
    // The newline at the end of a program's output is dropped before it goes into the report.
    EXPECT_EQ(j["routes"], "default via 10.0.0.1 dev eth0");
}

} // namespace
} // namespace tarnvale::helper::testing
