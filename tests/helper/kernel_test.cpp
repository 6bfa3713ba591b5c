// The real helper against a real kernel, each test in its own sandbox (network, mount and
// PID namespaces) with the real ip, nft, sysctl and wg-quick on wireguard-go.
#include "kernel_sandbox.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <regex>

namespace tarnvale::helper::testing {
namespace {

// Counts lines rather than matches: a line that holds the needle twice adds one.
int countLines(const std::string &text, const std::string &needle)
{
    int n = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos) ++n;
    return n;
}

// Gives each test a sandbox of its own, so tests share no interfaces, rules or state files. helper
// runs the program under test, setup prepares the machine and records a failure, and sh returns
// text to compare.
class KernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so box is not used when it is
        // null or not ok.
        if (const std::string why = KernelSandbox::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        box = std::make_unique<KernelSandbox>();
        if (!box->ok()) GTEST_SKIP() << box->error();
    }

    ProcResult helper(std::vector<std::string> args) const
    {
        // Callers pass just the command and its flags; the program path goes in front here.
        args.insert(args.begin(), kHelper);
        return box->exec(args);
    }

    // Runs a setup script; a failing line fails the test.
    void setup(const std::string &script) const
    {
        const auto r = box->sh(script);
        // A failed ASSERT leaves only this function. The test is marked failed, but its body goes
        // on with the next statement.
        ASSERT_EQ(r.status, 0) << script << "\n" << r.out << r.err;
    }

    std::string genKey() const { return trim(box->exec({"wg", "genkey"}).out); }
    // wg pubkey reads the private key from standard input and prints the matching public key,
    // which trim frees of its newline.
    std::string pubKey(const std::string &priv) const { return trim(box->exec({"wg", "pubkey"}, priv + "\n").out); }

    // The node's config as the app writes it: one peer, no hooks, no /0.
    void writeNodeConfig(const std::string &nodeKey, const std::string &peerPub) const
    {
        box->writeFile(kNodeConfig, "[Interface]\nPrivateKey = " + nodeKey +
                                        "\nAddress = 100.64.0.1/32\nListenPort = 51820\n\n[Peer]\nPublicKey = " +
                                        peerPub + "\nAllowedIPs = 100.64.0.9/32\nPersistentKeepalive = 25\n");
    }

    // An uplink wan0 with a default route through a gateway.
    void addUplink() const
    {
        // wanpeer gets no address, so nothing answers as 10.9.0.1. That is enough for tests that
        // look at routes and rules, but not for traffic.
        setup("ip link add wan0 type veth peer name wanpeer\n"
              "ip link set wan0 up\n"
              "ip addr add 10.9.0.2/24 dev wan0\n"
              "ip route add default via 10.9.0.1 dev wan0 metric 100\n");
    }

    void syncNode() const
    {
        // The peer's private key is thrown away after its public half is taken, so this node has a
        // peer that can never complete a handshake.
        writeNodeConfig(genKey(), pubKey(genKey()));
        const auto r = helper({"sync-node", "--config", kNodeConfig, "--vpn-if", "TarnvaleNode"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.out, "");
    }

    // Drops the exit status and stderr, so a failing command shows up only as missing text; setup
    // is the one that checks the status.
    std::string sh(const std::string &script) const { return box->sh(script).out; }
    // Everything the helper may change: rules, routes, links, forwarding, state, temp files.
    std::string snapshot() const
    {
        // The script runs under bash -e, so a missing state file needs "|| true" or the listing
        // after it would be skipped. Its error message then becomes part of the snapshot. Counters
        // in the nft rules are included too, so counted traffic between two snapshots makes them
        // differ.
        return sh("nft list ruleset; ip -4 route show table all; ip -4 rule show; ip -o link; ip -o addr;"
                  "cat /proc/sys/net/ipv4/ip_forward; cat /var/lib/tarnvale-exit/state.json 2>&1 || true;"
                  "ls -R /tmp /run");
    }
    std::string forward() const { return trim(box->readFile("/proc/sys/net/ipv4/ip_forward")); }
    nlohmann::json state() const { return nlohmann::json::parse(box->readFile("/var/lib/tarnvale-exit/state.json")); }

    std::unique_ptr<KernelSandbox> box;
};

// Peers that come and go change the running node in place: the interface stays the same one
// (its other peers keep their sessions), each new peer's address gets its route, a departed
// peer's route goes; a new address restarts it.
TEST_F(KernelTest, PeersChangeTheRunningNodeInPlace)
{
    const std::string nodeKey = genKey();
    const std::string first = pubKey(genKey());
    const std::string second = pubKey(genKey());
    const auto peer = [](const std::string &key, const std::string &ip) {
        return "\n[Peer]\nPublicKey = " + key + "\nAllowedIPs = " + ip + "\nPersistentKeepalive = 25\n";
    };
    // The node key stays the same over all writes, so that only the address and the peers differ
    // between syncs.
    const auto write = [&](const std::string &address, const std::string &peers) {
        box->writeFile(kNodeConfig, "[Interface]\nPrivateKey = " + nodeKey + "\nAddress = " + address +
                                        "\nListenPort = 51820\n" + peers);
    };
    const auto sync = [&] {
        const auto r = helper({"sync-node", "--config", kNodeConfig, "--vpn-if", "TarnvaleNode"});
        EXPECT_EQ(r.status, 0) << r.err;
    };
    // The kernel numbers an interface when it is created, so an unchanged index means it was not
    // deleted and made again. From "5: TarnvaleNode: <...>" the cut keeps "5".
    const auto index = [&] { return trim(sh("ip -o link show dev TarnvaleNode | cut -d: -f1")); };
    write("100.64.0.1/32", peer(first, "100.64.0.9/32"));
    sync();
    const std::string before = index();
    ASSERT_FALSE(before.empty());

    // The first peer's entry is repeated unchanged, since the config lists the full set of peers
    // and not the difference.
    write("100.64.0.1/32", peer(first, "100.64.0.9/32") + peer(second, "100.64.0.10/32"));
    sync();
    EXPECT_EQ(index(), before) << "not restarted";
    // wg prints one key per line, and a 32-byte key in base64 ends in one "=", so lines with "="
    // are peers.
    EXPECT_EQ(countLines(sh("wg show TarnvaleNode peers"), "="), 2);
    EXPECT_NE(sh("ip -4 route show dev TarnvaleNode").find("100.64.0.10 "), std::string::npos);

    // Leaving the first peer out of the config is what removes it. Its route has to go as well,
    // since its address no longer belongs to a peer.
    write("100.64.0.1/32", peer(second, "100.64.0.10/32"));
    sync();
    EXPECT_EQ(index(), before);
    EXPECT_EQ(trim(sh("wg show TarnvaleNode peers")), second);
    EXPECT_EQ(sh("ip -4 route show dev TarnvaleNode").find("100.64.0.9 "), std::string::npos);

    // Just the interface address changes here. That is set by wg-quick and not through wg, so this
    // time the index has to change.
    write("100.64.0.2/32", peer(second, "100.64.0.10/32"));
    sync();
    EXPECT_NE(index(), before) << "a new address is wg-quick's: restarted";
    EXPECT_NE(sh("ip -o addr show dev TarnvaleNode").find("100.64.0.2/32"), std::string::npos);
    EXPECT_EQ(helper({"teardown-node"}).status, 0);
    // The message of ls goes to stdout through 2>&1, because sh returns nothing else. Finding it
    // proves the directory itself is gone, not merely empty.
    EXPECT_NE(sh("ls /run/tarnvale-node 2>&1").find("No such file"), std::string::npos) << "nothing kept after a teardown";
}

// A peer added to a running node in place gets its own route even while a broader route of the
// interface covers it (exit service's static range, a relay peer's range): once that route goes,
// replies to the peer must not leave by the default route. An update in place ends in the same
// routes as a restart with the same peers.
TEST_F(KernelTest, PeerAddedInPlaceGetsTheRouteARestartWouldGiveIt)
{
    // The uplink is what makes a lost peer route matter: a reply without one would match the
    // default route through wan0.
    addUplink();
    const std::string nodeKey = genKey();
    const std::string a = pubKey(genKey());
    const std::string b = pubKey(genKey());
    const std::string relay = pubKey(genKey());
    const auto peer = [](const std::string &key, const std::string &ip) {
        return "\n[Peer]\nPublicKey = " + key + "\nAllowedIPs = " + ip + "\n";
    };
    const auto sync = [&](const std::string &peers) {
        // Each sync rewrites the whole config with the same key and address, which leaves the peer
        // list as the one difference to act on.
        box->writeFile(kNodeConfig, "[Interface]\nPrivateKey = " + nodeKey +
                                        "\nAddress = 100.64.0.1/32\nListenPort = 51820\n" + peers);
        const auto r = helper({"sync-node", "--config", kNodeConfig, "--vpn-if", "TarnvaleNode"});
        EXPECT_EQ(r.status, 0) << r.err;
    };
    const auto run = [&](const std::vector<std::string> &args) {
        const auto r = helper(args);
        EXPECT_EQ(r.status, 0) << args[0] << "\n" << r.err;
    };
    // Covers all tables, the local one included, so a route put in the wrong table also breaks the
    // comparison below.
    const auto routes = [&] { return sh("ip -4 route show table all dev TarnvaleNode"); };
    const auto index = [&] { return trim(sh("ip -o link show dev TarnvaleNode | cut -d: -f1")); };
    const std::string both = peer(a, "100.64.0.9/32") + peer(b, "100.64.0.10/32");

    sync(both);
    // The reference text: the routes a node has when both peers were in its config from the start.
    // Each case has to end in exactly this.
    const std::string restarted = routes();
    ASSERT_NE(restarted.find("100.64.0.10 scope link"), std::string::npos) << restarted;
    // The reference node has to go, or the first case would begin with B already present and add
    // nothing.
    run({"teardown-node"});

    struct Case {
        const char *name;
        std::function<void()> coverAndAddB; // B joins in place while a broader route covers it
        std::function<void()> uncover;      // the broader route goes
    };
    const std::vector<Case> cases = {
        {"exit service's range",
         [&] {
             sync(peer(a, "100.64.0.9/32"));
             run({"enable-exit-node", "--vpn-if", "TarnvaleNode", "--wan-if", "wan0", "--client-cidr", "100.64.0.0/10"});
             sync(both);
         },
         [&] { run({"disable-exit-node"}); }},
        {"a relay peer's range",
         [&] {
             sync(peer(relay, "100.64.0.0/10") + peer(a, "100.64.0.9/32"));
             sync(peer(relay, "100.64.0.0/10") + both);
         },
         [&] { sync(both); }},
    };
    for (const auto &c : cases) {
        c.coverAndAddB();
        // Taken once B has joined, so the comparison after uncover shows that removing the broad
        // route did not recreate the interface.
        const std::string before = index();
        c.uncover();
        EXPECT_EQ(index(), before) << c.name << ": changed in place, not restarted";
        // Compares the full listing: a missing route for B and a leftover of the broad one both
        // fail here.
        EXPECT_EQ(routes(), restarted) << c.name;
        run({"teardown-node"});
    }
}

// Takes one node through sync, enable, the read-only commands, disable and teardown. Enable and
// disable each run twice, since a repeat has to succeed without doubling or losing anything.
TEST_F(KernelTest, NodeAndExitServiceLifecycle)
{
    addUplink();
    // The later checks on the saved and restored value mean something only if forwarding is off at
    // the start.
    ASSERT_EQ(forward(), "0");
    syncNode();
    EXPECT_EQ(trim(sh("wg show interfaces")), "TarnvaleNode");
    EXPECT_NE(sh("ip -o link show dev TarnvaleNode").find("UP"), std::string::npos);
    const std::string stateText = box->readFile("/var/lib/tarnvale-exit/state.json");
    // Matches the whole file, so a node without exit service records these three keys, in this
    // order and layout, and nothing else. The time's fraction may have any number of digits.
    EXPECT_TRUE(std::regex_match(stateText, std::regex("\\{\n  \"vpn_if\": \"TarnvaleNode\",\n  \"config_path\": \"" +
                                                       kNodeConfig +
                                                       "\",\n  \"updated_at\": \"\\d{4}-\\d\\d-\\d\\dT[0-9:.]+Z\"\n\\}")))
        << stateText;
    // The directory may be listed by others, but the state file is readable by its owner alone.
    EXPECT_EQ(sh("stat -c %a /var/lib/tarnvale-exit /var/lib/tarnvale-exit/state.json"), "755\n600\n");

    // No uplink is named: wan0 has to be found, and it is the interface that carries the given
    // 10.9.0.2. The second round meets the rules, route and state of the first.
    for (int i = 0; i < 2; ++i) {
        const auto r = helper({"enable-exit-node", "--vpn-if", "TarnvaleNode", "--client-cidr", "100.64.0.9/32",
                               "--physical-ip", "10.9.0.2"});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto status = nlohmann::json::parse(r.out);
        EXPECT_EQ(status["healthy"], true) << r.out;
        EXPECT_EQ(status["wan_if"], "wan0");
        EXPECT_EQ(status["route_installed"], true);
    }
    // An exact match: both tables exist once after two enables, and no other table was made.
    EXPECT_EQ(sh("nft list tables"), "table ip tarnvale_exit_nat\ntable inet tarnvale_exit_filter\n");
    EXPECT_EQ(countLines(sh("ip -4 route show 100.64.0.9/32"), "proto static scope link metric 50"), 1);
    EXPECT_EQ(forward(), "1");
    // At the second enable the switch already reads 1. Recording that as the original would make
    // disable leave forwarding on, so "0" has to survive the repeat.
    EXPECT_EQ(state()["original_ip_forward"], "0");
    EXPECT_EQ(state()["managed_ip_forward"], true);

    // Each helper call is a new process, so these answers are put together again from the state
    // file and the kernel, not remembered from the enable.
    auto r = helper({"status"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["healthy"], true);
    r = helper({"validate-nat"});
    EXPECT_EQ(nlohmann::json::parse(r.out)["nat_valid"], true) << r.out;
    r = helper({"validate-forwarding"});
    EXPECT_EQ(nlohmann::json::parse(r.out)["forwarding_valid"], true) << r.out;
    r = helper({"diagnostics"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto diag = nlohmann::json::parse(r.out);
    EXPECT_NE(diag["app_managed_ruleset"]["nat"].get<std::string>().find("masquerade"), std::string::npos);
    EXPECT_EQ(diag["sysctl_ip_forward"], "1");

    // The second disable finds nothing left to undo and still has to exit with 0.
    for (int i = 0; i < 2; ++i) {
        r = helper({"disable-exit-node"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(sh("nft list tables"), "");
    // Both routes lead to the same address on the same device, so "proto static" is what tells
    // exit service's route from the peer's.
    const std::string routes = sh("ip -4 route show 100.64.0.9/32");
    EXPECT_EQ(countLines(routes, "proto static"), 0) << routes;
    EXPECT_EQ(countLines(routes, "100.64.0.9 dev TarnvaleNode"), 1) << "wg-quick's own peer route stays: " << routes;
    EXPECT_EQ(forward(), "0");
    std::vector<std::string> keys;
    const auto kept = state();
    for (const auto &[k, v] : kept.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    // Fields of exit service such as original_ip_forward are gone. What is left describes the
    // node, which is still up, and the physical address given at enable.
    EXPECT_EQ(keys, (std::vector<std::string>{"config_path", "physical_ip", "updated_at", "vpn_if"}));

    r = helper({"teardown-node", "--config", kNodeConfig, "--vpn-if", "TarnvaleNode"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(trim(sh("wg show interfaces")), "");
    EXPECT_NE(box->exec({"ip", "link", "show", "dev", "TarnvaleNode"}).status, 0);
    // With the node down there is nothing more to remember, so the state file goes too.
    EXPECT_EQ(sh("ls -A /var/lib/tarnvale-exit"), "");
}

TEST_F(KernelTest, BreakoutRoutingUsesThePhysicalUplinkWhenAnotherVpnHoldsTheDefaultRoute)
{
    addUplink();
    // Another VPN's tunnel holds the host's preferred default route.
    setup("ip tuntap add dev tun0 mode tun\nip link set tun0 up\nip route add default dev tun0 metric 10\n");
    // At this point tun0's metric 10 beats wan0's 100, so the host's own traffic prefers the
    // tunnel. An uplink choice by best default route alone would give tun0.
    syncNode();

    // Two rounds, because adding a policy rule or route again must not leave a second copy.
    for (int i = 0; i < 2; ++i) {
        const auto r = helper({"enable-exit-node", "--vpn-if", "TarnvaleNode", "--client-cidr", "100.64.0.9/32",
                               "--prefer-local-exit-breakout"});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto status = nlohmann::json::parse(r.out);
        EXPECT_EQ(status["breakout_routing_configured"], true);
        // Expects the less preferred wan0 and its gateway, although no --wan-if was passed.
        EXPECT_EQ(status["wan_if"], "wan0");
        EXPECT_EQ(status["breakout_gateway"], "10.9.0.1");
    }
    EXPECT_EQ(sh("ip -4 rule show pref 11000"), "11000:\tfrom 100.64.0.9 lookup 51820\n");
    EXPECT_EQ(countLines(sh("ip -4 route show table 51820"), "default via 10.9.0.1 dev wan0"), 1);
    EXPECT_EQ(state()["prefer_local_exit_breakout"], true);

    // Switching breakout off on the next enable clears the rule and the table.
    auto r = helper({"enable-exit-node", "--vpn-if", "TarnvaleNode", "--wan-if", "wan0", "--client-cidr", "100.64.0.0/10"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh("ip -4 rule show pref 11000"), "");
    EXPECT_EQ(sh("ip -4 route show table 51820"), "");
    // The key is dropped, not stored as false, so a test for its presence is enough.
    EXPECT_FALSE(state().contains("prefer_local_exit_breakout"));

    // Breakout goes on again, this time for a range, so that the disable below has a rule, a table
    // and a route of its own to remove.
    r = helper({"enable-exit-node", "--vpn-if", "TarnvaleNode", "--client-cidr", "100.64.0.0/10",
                "--prefer-local-exit-breakout"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = helper({"disable-exit-node"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh("ip -4 rule show pref 11000"), "");
    EXPECT_EQ(sh("ip -4 route show table 51820"), "");
    EXPECT_EQ(sh("nft list tables"), "");
    EXPECT_EQ(sh("ip -4 route show 100.64.0.0/10"), "");
}

TEST_F(KernelTest, HostileFlagsAreRefusedAndLeaveTheKernelUntouched)
{
    addUplink();
    syncNode();
    // Exit service is on before the refused calls, so there are live rules, routes and a state
    // file that a half-done command would visibly change.
    auto r = helper({"enable-exit-node", "--vpn-if", "TarnvaleNode", "--client-cidr", "100.64.0.9/32"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Both files are the accepted config plus one hook. The first uses wg-quick's usual spelling,
    // the second lower case without spaces under a repeated [Peer], so the check cannot depend on
    // spelling or section.
    box->writeFile("/tmp/evil/TarnvaleNode.conf", box->readFile(kNodeConfig) + "PostUp = touch /tmp/pwned\n");
    box->writeFile("/tmp/evil2/TarnvaleNode.conf", box->readFile(kNodeConfig) + "[Peer]\npredown=touch /tmp/pwned\n");

    // Taken after the two files are written, because the snapshot lists /tmp.
    const std::string before = snapshot();

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"enable-exit-node", "--vpn-if", "x\" ; flush ruleset ; \"", "--client-cidr", "100.64.0.0/10"}, "invalid --vpn-if"},
        {{"enable-exit-node", "--vpn-if", "TarnvaleNode", "--wan-if", "wan0\" accept; }", "--client-cidr", "100.64.0.0/10"},
         "invalid --wan-if"},
        {{"enable-exit-node", "--vpn-if", "TarnvaleNode", "--wan-if", "e*", "--client-cidr", "100.64.0.0/10"},
         "invalid --wan-if"},
        {{"enable-exit-node", "--vpn-if", "TarnvaleNode", "--client-cidr", "100.64.0.0/10 counter drop"}, "invalid --client-cidr"},
        {{"enable-exit-node", "--vpn-if", "TarnvaleNode", "--client-cidr", "0.0.0.0/0;flush ruleset"}, "invalid --client-cidr"},
        {{"enable-exit-node", "--vpn-if", "TarnvaleNode", "--client-cidr", "0.0.0.0/0"}, "invalid --client-cidr"},
        {{"enable-exit-node", "--vpn-if", "TarnvaleNode", "--client-cidr", "100.64.0.0/10", "--physical-ip", "$(id)"},
         "invalid --physical-ip"},
        {{"sync-node", "--config", "/tmp/evil/TarnvaleNode.conf"}, "refusing WireGuard config"},
        {{"sync-node", "--config", "/tmp/evil2/TarnvaleNode.conf"}, "refusing WireGuard config"},
        {{"teardown-node", "--vpn-if", "TarnvaleNode;x y"}, "invalid --vpn-if"},
    };
    for (const auto &c : cases) {
        r = helper(c.args);
        EXPECT_EQ(r.status, 1) << c.args[2];
        // Refusals go to stderr only, so a caller that parses stdout gets no partial answer.
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Checked after each case and against the same snapshot, so the failure message names the
        // command that caused the change.
        EXPECT_EQ(snapshot(), before) << "kernel or files changed by " << c.args[0] << " " << c.args[2];
    }
    // test exits with 1 for a missing file and with more than 1 on an error, so asking for exactly
    // 1 leaves out a check that did not run.
    EXPECT_EQ(box->exec({"test", "-e", "/tmp/pwned"}).status, 1);

    // A teardown never hands the edited file to wg-quick, yet still takes the node down.
    r = helper({"teardown-node", "--config", "/tmp/evil/TarnvaleNode.conf"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("ignored failure: refusing WireGuard config"), std::string::npos) << r.err;
    EXPECT_EQ(box->exec({"test", "-e", "/tmp/pwned"}).status, 1);
    EXPECT_NE(box->exec({"ip", "link", "show", "dev", "TarnvaleNode"}).status, 0);
    // Even after the ignored failure the teardown runs to its end and removes the state.
    EXPECT_EQ(box->exec({"test", "-e", "/var/lib/tarnvale-exit/state.json"}).status, 1);
}

TEST_F(KernelTest, FailedEnableLeavesNothingOfItsOwnBehind)
{
    addUplink();
    syncNode();
    // Holds the state file's text with its updated_at, so the comparison at the end asks for the
    // old state back unchanged, not just an equivalent one.
    const std::string before = snapshot();
    ASSERT_EQ(forward(), "0");
    // A valid name of no interface: route, breakout-free rules and forwarding all go in, then
    // the health check fails.
    const auto r = helper({"enable-exit-node", "--vpn-if", "TarnvaleNode", "--wan-if", "ghost0", "--client-cidr",
                           "100.64.0.9/32"});
    // Names are checked by their form first, and ghost0 passes that check. The failure therefore
    // comes late, when there is already something to roll back.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("exit node validation failed: outbound interface is down"), std::string::npos) << r.err;
    // Covers rules, routes, forwarding, state and files under /tmp and /run together, so any of
    // them left half undone fails the test.
    EXPECT_EQ(snapshot(), before);
}

// Whatever sits in the state file's place, status neither hangs nor reads through it.
TEST_F(KernelTest, StateFileThatIsNotARegularFileIsIgnored)
{
    // Believable state naming a client range, so reading through the link below could make status
    // report exit service as enabled.
    box->writeFile("/tmp/other.json", R"({"vpn_if":"TarnvaleNode","client_cidr":"100.64.0.0/10"})");
    // Opening a FIFO for reading normally waits for a writer, a link leads to another file, and a
    // directory opens but cannot be read. Each fails in its own way when it is treated as a plain
    // file.
    for (const std::string make : {"mkfifo -m 600 \"$S\"", "ln -s /tmp/other.json \"$S\"", "mkdir \"$S\""}) {
        setup("S=/var/lib/tarnvale-exit/state.json; mkdir -p /var/lib/tarnvale-exit; rm -rf \"$S\"; " + make);
        // timeout ends a hanging helper after 20 seconds with status 124, so a hang fails the
        // assertion and does not stall the test run.
        const auto r = box->exec({"timeout", "20", kHelper, "status"});
        ASSERT_EQ(r.status, 0) << make << "\n" << r.err;
        // With the state ignored, status falls back to that of a machine where nothing was set up,
        // and still exits with 0.
        EXPECT_EQ(nlohmann::json::parse(r.out)["enabled"], false) << make;
        EXPECT_NE(r.err.find("ignoring state file"), std::string::npos) << make << "\n" << r.err;
    }
}

// A root-only file that is no node config never reaches the caller; a config in any spelling
// wg-quick would read comes up from the canonical copy.
TEST_F(KernelTest, ConfigContentNeverReachesTheCaller)
{
    // The first file is no WireGuard config at all, the second has the right shape with a bad key.
    // Both carry the same marker word, which must not turn up in the error output.
    box->writeFile("/tmp/secret/leak0.conf", "Secret = hunter2\nPassword = hunter2\n");
    box->writeFile("/tmp/secret/leak1.conf", "[Interface]\nPrivateKey = hunter2\n");
    for (const std::string path : {"/tmp/secret/leak0.conf", "/tmp/secret/leak1.conf"}) {
        const auto r = helper({"sync-node", "--config", path});
        EXPECT_EQ(r.status, 1) << path;
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
        // The error points to the line by its number, which is enough to find the mistake without
        // quoting the line.
        EXPECT_NE(r.err.find("refusing WireGuard config \"" + path + "\": line "), std::string::npos) << r.err;
    }
    // The interface would take its name from the file, leak0 or leak1. grep -c prints 0 but exits
    // with 1 when nothing matches, hence "|| true".
    EXPECT_EQ(trim(sh("ip -o link | grep -c leak || true")), "0");

    const std::string key = genKey();
    // Mixes lower and upper case, missing spaces and a comment after the key. Port 51821 differs
    // from the 51820 used elsewhere, so reading it back below shows that this text took effect.
    box->writeFile(kNodeConfig, "# by hand\n[interface]\nprivatekey=" + key +
                                    "  # node\nlistenport = 51821\naddress=100.64.0.1/32\n\n[PEER]\npublickey = " +
                                    pubKey(genKey()) + "\nallowedips = 100.64.0.9/32\n");
    const auto r = helper({"sync-node", "--config", kNodeConfig});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(trim(sh("wg show TarnvaleNode listen-port")), "51821");
    // The output of a successful run is checked as well, since the commands it ran may be logged
    // there.
    EXPECT_EQ(r.err.find(key), std::string::npos) << "the private key is never logged";
}

// An uplink or another VPN's tun device named as the node interface is never deleted.
TEST_F(KernelTest, NodeCommandsDeleteOnlyWireGuardInterfaces)
{
    addUplink();
    setup("ip tuntap add dev tun0 mode tun\nip link set tun0 up\n");
    // wg-quick names the interface after the file, so this config asks for a node called wan0, the
    // name of the uplink.
    box->writeFile("/tmp/cfg/wan0.conf", "[Interface]\nPrivateKey = " + genKey() + "\n");
    // Keeps only the names: indexes and flags may change while the node comes and goes below, but
    // the set of links must not.
    const std::string links = sh("ip -o link show | cut -d: -f2");
    for (const std::string name : {"wan0", "tun0"}) {
        // Teardown reports that it left the link alone and still succeeds, while sync-node below
        // fails, because it cannot go on while the name is taken.
        const auto r = helper({"teardown-node", "--vpn-if", name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("not deleting interface " + name + ": not a WireGuard interface"), std::string::npos)
            << r.err;
    }
    const auto r = helper({"sync-node", "--config", "/tmp/cfg/wan0.conf"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("refusing to replace interface \"wan0\": not a WireGuard interface"), std::string::npos)
        << r.err;
    EXPECT_EQ(sh("ip -o link show | cut -d: -f2"), links);

    // The node's own userspace interface is a tun device too, and is deleted.
    syncNode();
    // Its kind is the same as tun0's, so the kind alone cannot decide. The node's interface is
    // also one that wg knows about.
    const auto down = helper({"teardown-node", "--vpn-if", "TarnvaleNode"});
    EXPECT_EQ(down.status, 0) << down.err;
    EXPECT_NE(box->exec({"ip", "link", "show", "dev", "TarnvaleNode"}).status, 0) << down.err;
    EXPECT_EQ(sh("ip -o link show | cut -d: -f2"), links);
}

// A bare config name with a dot (wg-quick's /etc/wireguard/wg0.x.conf) is the interface wg0.x:
// a later bare teardown takes that down, never another program's wg0.
TEST_F(KernelTest, BareConfigNameWithADotRecordsItsOwnInterface)
{
    // The mount exists only in the sandbox's mount namespace, so the configs of the host are
    // hidden here and not changed.
    setup("mount -t tmpfs -o mode=0700 tmpfs /etc/wireguard");
    writeNodeConfig(genKey(), pubKey(genKey()));
    setup("cp " + kNodeConfig + " /etc/wireguard/wg0.x.conf\nchmod 600 /etc/wireguard/wg0.x.conf");
    // Listens on 51821 because the node's config takes 51820. It is brought up with wg-quick
    // directly, so the helper has no record of it.
    box->writeFile("/tmp/other/wg0.conf", "[Interface]\nPrivateKey = " + genKey() + "\nListenPort = 51821\n");
    setup("wg-quick up /tmp/other/wg0.conf");

    auto r = helper({"sync-node", "--config", "wg0.x"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Cutting the name at its first dot would record wg0 here, and the next command would then
    // take down the wrong interface.
    EXPECT_EQ(state()["vpn_if"], "wg0.x");
    // Without arguments the recorded name is all that tells teardown which interface to remove.
    r = helper({"teardown-node"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(box->exec({"ip", "link", "show", "dev", "wg0.x"}).status, 0) << "the node is down";
    EXPECT_EQ(box->exec({"ip", "link", "show", "dev", "wg0"}).status, 0) << "another program's wg0 stays";
}

TEST_F(KernelTest, CallerChosenUserspaceImplementationIsNotRun)
{
    // The script leaves a mark and then becomes wireguard-go, so the node would come up either
    // way. Only the mark shows whether it was run.
    box->writeFile("/tmp/x.sh", "#!/bin/sh\ntouch /tmp/pwned\nexec wireguard-go \"$@\"\n", "755");
    writeNodeConfig(genKey(), pubKey(genKey()));
    // exec sets this variable to wireguard-go, and the inner env then overrides it, so the helper
    // starts with the script's path.
    const auto r = box->exec({"env", "WG_QUICK_USERSPACE_IMPLEMENTATION=/tmp/x.sh", kHelper, "sync-node", "--config",
                              kNodeConfig});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("ignoring WG_QUICK_USERSPACE_IMPLEMENTATION"), std::string::npos) << r.err;
    EXPECT_EQ(box->exec({"test", "-e", "/tmp/pwned"}).status, 1) << "the caller's script ran as root";
    EXPECT_EQ(trim(sh("wg show interfaces")), "TarnvaleNode") << "the node still comes up, on the default";
}

TEST_F(KernelTest, ClientReachesTheInternetThroughTheNodeUntilExitServiceIsOff)
{
    const std::string nodeKey = genKey();
    const std::string clientKey = genKey();
    setup(R"(
ip netns add client
ip netns add inet
ip link add lan0 type veth peer name ceth netns client
ip link add wan0 type veth peer name ieth netns inet
ip addr add 192.168.50.1/24 dev lan0
ip link set lan0 up
ip addr add 198.51.100.2/24 dev wan0
ip link set wan0 up
ip route add default via 198.51.100.1 dev wan0
ip -n client link set lo up
ip -n client addr add 192.168.50.2/24 dev ceth
ip -n client link set ceth up
ip -n inet link set lo up
ip -n inet addr add 198.51.100.1/24 dev ieth
ip -n inet link set ieth up
ip netns exec inet nft -f - <<'EOF'
table inet watch {
	counter from_node { }
	counter from_client { }
	chain input {
		type filter hook input priority 0; policy accept;
		ip saddr 198.51.100.2 icmp type echo-request counter name "from_node"
		ip saddr 100.64.0.9 counter name "from_client"
	}
}
EOF
)");
    writeNodeConfig(nodeKey, pubKey(clientKey));
    box->writeFile("/tmp/client/tvclient.conf", "[Interface]\nPrivateKey = " + clientKey +
                                                    "\nAddress = 100.64.0.9/32\n\n[Peer]\nPublicKey = " + pubKey(nodeKey) +
                                                    "\nEndpoint = 192.168.50.1:51820\nAllowedIPs = 198.51.100.0/24\n");
    auto r = helper({"sync-node", "--config", kNodeConfig, "--vpn-if", "TarnvaleNode"});
    ASSERT_EQ(r.status, 0) << r.err;
    setup("ip netns exec client wg-quick up /tmp/client/tvclient.conf");

    auto packets = [&](const std::string &counter) {
        const std::string listing = sh("ip netns exec inet nft list counter inet watch " + counter);
        std::smatch m;
        // Returns -1 and not 0 when no count is found, so a failed listing cannot pass the checks
        // for zero packets.
        if (!std::regex_search(listing, m, std::regex("packets (\\d+)"))) return -1;
        return std::stoi(m[1]);
    };
    auto ping = [&](const std::string &count) {
        // Here ping exits with 0 once at least one reply came, so a few packets lost while the
        // tunnel starts do no harm.
        return box->exec({"ip", "netns", "exec", "client", "ping", "-n", "-q", "-c", count, "-i", "0.2", "-W", "1",
                          "198.51.100.1"});
    };

    // Without exit service the node forwards nothing.
    EXPECT_NE(ping("1").status, 0);

    r = helper({"enable-exit-node", "--vpn-if", "TarnvaleNode", "--client-cidr", "100.64.0.9/32"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = ping("5");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Kept for the comparison after disable, as the counter is not reset in between.
    const int seen = packets("from_node");
    EXPECT_GT(seen, 0) << "the internet host sees the node's outbound address";
    EXPECT_EQ(packets("from_client"), 0) << "the client's tunnel address never leaks";

    r = helper({"disable-exit-node"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(ping("2").status, 0);
    // A failed ping could also mean a lost reply. The unchanged count shows that no request left
    // the node in the first place.
    EXPECT_EQ(packets("from_node"), seen);
    EXPECT_EQ(packets("from_client"), 0);
}

// A namespace "node" at 192.168.60.2, one veth away from this one's 192.168.60.1.
const char *const nodeBehindVeth = R"(
ip netns add node
ip link add c0 type veth peer name n0 netns node
ip addr add 192.168.60.1/24 dev c0
ip link set c0 up
ip -n node link set lo up
ip -n node addr add 192.168.60.2/24 dev n0
ip -n node link set n0 up
)";

// A client tunnel to a node in its own namespace: handshake, traffic and counters through the
// status command, and a down that leaves no trace.
TEST_F(KernelTest, ClientTunnelComesUpCountsTrafficAndGoesAway)
{
    const std::string nodeKey = genKey();
    const std::string clientKey = genKey();
    setup(nodeBehindVeth);
    box->writeFile("/tmp/node/wgnode.conf", "[Interface]\nPrivateKey = " + nodeKey +
                                                "\nAddress = 100.64.0.1/32\nListenPort = 51820\n\n[Peer]\nPublicKey = " +
                                                pubKey(clientKey) + "\nAllowedIPs = 100.64.0.9/32\n");
    // Runs inside the node namespace, so its interface, port and routes stay apart from those of
    // the client side.
    setup("ip netns exec node wg-quick up /tmp/node/wgnode.conf");
    // The DNS entry is there to be left out: the helper brings the tunnel up all the same and says
    // so. Only the node's own tunnel address is routed into it.
    box->writeFile("/tmp/app/TarnvaleClient.conf", "[Interface]\nPrivateKey = " + clientKey +
                                                       "\nAddress = 100.64.0.9/32\nDNS = 100.64.0.1\n\n[Peer]\nPublicKey = " +
                                                       pubKey(nodeKey) +
                                                       "\nEndpoint = 192.168.60.2:51820\nAllowedIPs = 100.64.0.1/32\n"
                                                       "PersistentKeepalive = 25\n");
    // Addresses of the fresh veth may still be settling: that flag is not ours.
    const auto settled = [&] { return std::regex_replace(snapshot(), std::regex(" tentative"), ""); };
    // Taken once the node runs and all files are written, since these stay to the end and would
    // otherwise count as traces of the client.
    const std::string before = settled();
    auto status = [&] {
        const auto r = helper({"client-status", "--vpn-if", "TarnvaleClient"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find(clientKey), std::string::npos);
        // With exceptions turned off, bad output gives a discarded value and not an abort in the
        // middle of the test.
        return nlohmann::json::parse(r.out, nullptr, false);
    };

    auto r = helper({"client-up", "--config", "/tmp/app/TarnvaleClient.conf", "--vpn-if", "TarnvaleClient"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("dns servers left out"), std::string::npos) << "this machine has no resolver tool";
    // Starting the tunnel may already have moved some bytes, so the counters below are compared
    // with this reading and not with zero.
    auto first = status();
    EXPECT_EQ(first["exists"], true);
    r = box->exec({"ping", "-n", "-q", "-c", "3", "-i", "0.2", "-W", "2", "100.64.0.1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto after = status();
    // A handshake time of 0 means there has been none so far.
    EXPECT_GT(after["latest_handshake"].get<long long>(), 0);
    EXPECT_GT(after["rx_bytes"].get<long long>(), first["rx_bytes"].get<long long>());
    EXPECT_GT(after["tx_bytes"].get<long long>(), first["tx_bytes"].get<long long>());

    // Up again replaces the tunnel; down takes it away with its routing, twice is fine.
    r = helper({"client-up", "--config", "/tmp/app/TarnvaleClient.conf", "--vpn-if", "TarnvaleClient"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (int i = 0; i < 2; ++i) {
        // The second round finds no tunnel and must still succeed, so a caller may repeat a down
        // without checking first.
        r = helper({"client-down", "--vpn-if", "TarnvaleClient"});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(status()["exists"], false);
    // The snapshot lists /run as well, so the records that client-up keeps there have to be gone
    // too.
    EXPECT_EQ(settled(), before);
}

// A full-tunnel client beside a node with breakout routing: each keeps its own routing table
// and rules whatever the order (left to itself, wg-quick would put the client's default route
// in the empty breakout table 51820, which the node flushes, and its down would delete the
// node's "lookup 51820" rule).
TEST_F(KernelTest, FullTunnelClientAndNodeBreakoutKeepTheirOwnTables)
{
    addUplink();
    syncNode();
    box->writeFile("/tmp/app/TarnvaleClient.conf", "[Interface]\nPrivateKey = " + genKey() +
                                                       "\nAddress = 100.64.0.9/32\n\n[Peer]\nPublicKey = " +
                                                       pubKey(genKey()) +
                                                       "\nEndpoint = 10.9.0.1:51820\nAllowedIPs = 0.0.0.0/0\n");
    // Taken while the node is up without breakout, so the final list has to be free of both the
    // client's and the node's rules.
    const std::string rulesBefore = sh("ip -4 rule show");
    const std::string nodeRule = "11000:\tfrom 100.64.0.9 lookup 51820\n";
    const auto run = [&](const std::vector<std::string> &args) {
        const auto r = helper(args);
        EXPECT_EQ(r.status, 0) << args[0] << "\n" << r.err;
    };
    const auto clientUp = [&] { run({"client-up", "--config", "/tmp/app/TarnvaleClient.conf", "--vpn-if", "TarnvaleClient"}); };
    const auto clientDown = [&] { run({"client-down", "--vpn-if", "TarnvaleClient"}); };
    const auto breakout = [&] {
        run({"enable-exit-node", "--vpn-if", "TarnvaleNode", "--client-cidr", "100.64.0.9/32", "--prefer-local-exit-breakout"});
    };
    const auto nodeRoutes = [&] { return countLines(sh("ip -4 route show table 51820"), "default via 10.9.0.1 dev wan0"); };
    const auto clientRoutes = [&] { return countLines(sh("ip -4 route show table 29814"), "default dev TarnvaleClient"); };

    // Up while the breakout table is still empty.
    clientUp();
    // 0x7476 is 29814 in decimal: wg-quick uses one number for both the mark and the table, and
    // clientRoutes looks in that table.
    EXPECT_EQ(trim(sh("wg show TarnvaleClient fwmark")), "0x7476");
    EXPECT_EQ(clientRoutes(), 1);
    // The table that breakout uses must still be empty, although a full tunnel is already up.
    EXPECT_EQ(sh("ip -4 route show table 51820"), "");
    // The node's enable fills its own table: the client's route stays.
    breakout();
    EXPECT_EQ(sh("ip -4 rule show pref 11000"), nodeRule);
    EXPECT_EQ(nodeRoutes(), 1);
    EXPECT_EQ(clientRoutes(), 1);
    // The client's down takes its own table and rules, not the node's.
    clientDown();
    EXPECT_EQ(sh("ip -4 rule show pref 11000"), nodeRule);
    EXPECT_EQ(nodeRoutes(), 1);
    EXPECT_EQ(clientRoutes(), 0);
    // A leftover rule would keep pointing at the emptied table, so the rules are checked as well
    // as the route.
    EXPECT_EQ(countLines(sh("ip -4 rule show"), "29814"), 0);

    // Up beside the node's filled table, then the node's disable takes its route out.
    clientUp();
    // This is the reverse order: the table was filled first, and the client's start must leave it
    // as it is.
    EXPECT_EQ(nodeRoutes(), 1);
    EXPECT_EQ(clientRoutes(), 1);
    run({"disable-exit-node"});
    EXPECT_EQ(sh("ip -4 route show table 51820"), "");
    EXPECT_EQ(clientRoutes(), 1);
    clientDown();
    EXPECT_EQ(sh("ip -4 rule show"), rulesBefore);
    EXPECT_EQ(sh("ip -4 route show table all | grep -c TarnvaleClient || true"), "0\n");

    // Table 51820 is also where another program's full tunnel keeps its default route: exit
    // service without breakout, and its end, leave that route alone.
    sh("ip link add other0 type veth peer name other1 && ip link set other1 up && ip link set other0 up && "
       "ip -4 route add default dev other0 table 51820");
    // Without the breakout flag, and with no breakout recorded, the table is not the node's to
    // flush, neither on enable nor on disable.
    run({"enable-exit-node", "--vpn-if", "TarnvaleNode", "--client-cidr", "100.64.0.9/32"});
    run({"disable-exit-node"});
    // Compares the full text, so a route that was removed and put back in another form would fail
    // as well.
    EXPECT_EQ(sh("ip -4 route show table 51820"), "default dev other0 scope link \n");
    sh("ip link delete other0");
}

// The client commands act only on the interface client-up brought up, and down and status
// (which need no password) only for the user who brought it up, or root run directly.
TEST_F(KernelTest, ClientCommandsActOnlyOnTheirOwnInterfaceForItsOwner)
{
    // No node listens at the endpoint. The tunnel exists without ever shaking hands, which is
    // enough to test who may act on it.
    const std::string config = "[Interface]\nPrivateKey = " + genKey() + "\nAddress = 100.64.0.9/32\n\n[Peer]\nPublicKey = " +
                               pubKey(genKey()) + "\nEndpoint = 192.168.60.2:51820\nAllowedIPs = 100.64.0.1/32\n";
    box->writeFile("/tmp/app/TarnvaleClient.conf", config);
    box->writeFile("/tmp/other/TarnvaleClient.conf", config); // another program's tunnel of the name
    const std::vector<std::string> up = {"client-up", "--config", "/tmp/app/TarnvaleClient.conf", "--vpn-if", "TarnvaleClient"};
    const std::vector<std::string> down = {"client-down", "--vpn-if", "TarnvaleClient"};
    const std::vector<std::string> status = {"client-status", "--vpn-if", "TarnvaleClient"};
    // user is an environment setting such as "PKEXEC_UID=1000", not an account. The helper runs as
    // root in any case and learns the calling user from that variable.
    const auto as = [&](const std::string &user, std::vector<std::string> args) {
        args.insert(args.begin(), {"env", user, kHelper});
        return box->exec(args);
    };
    // Gives an empty string when there is no such interface, so one comparison covers both its
    // presence and its identity.
    const auto index = [&] { return trim(sh("ip -o link show dev TarnvaleClient 2>/dev/null | cut -d: -f1 || true")); };
    const auto refused = [&](const ProcResult &r, const std::string &why) {
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
    };

    setup("wg-quick up /tmp/other/TarnvaleClient.conf");
    // This tunnel has the expected name and is real WireGuard, so neither the name nor the kind
    // gives a reason to refuse. Only the missing record does.
    const std::string theirs = index();
    ASSERT_NE(theirs, "");
    refused(helper(up), "refusing to replace interface \"TarnvaleClient\": client-up did not bring it up");
    refused(helper(down), "client-up did not bring it up");
    EXPECT_EQ(index(), theirs);
    setup("wg-quick down /tmp/other/TarnvaleClient.conf");

    // The owner, user 1000, is recorded at this point, and the calls below are measured against
    // it.
    auto r = as("PKEXEC_UID=1000", up);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string ours = index();
    refused(as("PKEXEC_UID=1001", down), "another user brought it up");
    refused(as("PKEXEC_UID=1001", status), "brought up by another user");
    // A value that is no number must lead to a refusal; treating it as absent would grant the
    // rights of root.
    refused(as("PKEXEC_UID=x", down), "PKEXEC_UID is not a user id");
    // The same user id counts whether it comes from pkexec or from sudo.
    r = as("SUDO_UID=1000", status);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["exists"], true);
    EXPECT_EQ(index(), ours);

    // Replaced behind the helper's back: the record does not reach the new interface.
    setup("ip link delete dev TarnvaleClient\nwg-quick up /tmp/other/TarnvaleClient.conf");
    // Same name but a new index, so a record that went by the name alone would wrongly match.
    ASSERT_NE(index(), ours);
    refused(as("PKEXEC_UID=1000", down), "client-up did not bring it up");
    EXPECT_NE(index(), "");
    // The refused down has also dropped the outdated record, so it cannot match some later
    // interface.
    EXPECT_EQ(sh("ls -A /run/tarnvale-client 2>/dev/null || true"), "");
    setup("wg-quick down /tmp/other/TarnvaleClient.conf");

    // Root run directly takes down any user's tunnel.
    r = as("PKEXEC_UID=1000", up);
    ASSERT_EQ(r.status, 0) << r.err;
    // helper sets no user variable, so this call stands for root acting directly on the tunnel of
    // user 1000.
    r = helper(down);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(index(), "");
}

// While it waits for the first handshake, client-up re-adds an unanswered peer with the address
// the kernel holds: resolving the config's host name again (through the tunnel's DNS, or a full
// tunnel that has no peer at that moment) fails or hangs with the peer removed.
TEST_F(KernelTest, ReAddedPeerKeepsTheAddressItsHostNameResolvedTo)
{
    const std::string nodeKey = genKey();
    const std::string clientKey = genKey();
    setup(nodeBehindVeth);
    // The bind mounts put writable copies over the two files inside the sandbox only. With no name
    // server listed, the name resolves just as long as /tmp/hosts holds its line. The counter in
    // the node's namespace shows when the first handshake message has arrived.
    setup(R"(
{ cat /etc/hosts; echo '192.168.60.2 node.tarnvale.test'; } > /tmp/hosts
: > /tmp/resolv.conf
mount --bind /tmp/hosts /etc/hosts
mount --bind /tmp/resolv.conf /etc/resolv.conf
ip netns exec node nft -f - <<'EOF'
table inet watch {
	counter initiations { }
	chain input {
		type filter hook input priority 0; policy accept;
		udp dport 51820 counter name "initiations"
	}
}
EOF
)");
    // The node does not know this client when its first initiation arrives.
    box->writeFile("/tmp/node/wgnode.conf",
                   "[Interface]\nPrivateKey = " + nodeKey + "\nAddress = 100.64.0.1/32\nListenPort = 51820\n");
    setup("ip netns exec node wg-quick up /tmp/node/wgnode.conf");
    box->writeFile("/tmp/app/TarnvaleClient.conf", "[Interface]\nPrivateKey = " + clientKey +
                                                       "\nAddress = 100.64.0.9/32\n\n[Peer]\nPublicKey = " +
                                                       pubKey(nodeKey) +
                                                       "\nEndpoint = node.tarnvale.test:51820\nAllowedIPs = 100.64.0.1/32\n"
                                                       "PersistentKeepalive = 25\n");
    // Once up has resolved the name it resolves no more; once the first initiation has reached
    // the node, the node adds this client.
    setup("(until wg show TarnvaleClient endpoints 2>/dev/null | grep -q 192.168.60.2; do sleep 0.01; done; : > /tmp/hosts;"
          " until ip netns exec node nft list counter inet watch initiations | grep -qv 'packets 0 '; do sleep 0.01; done;"
          " ip netns exec node wg set wgnode peer " + pubKey(clientKey) +
          " allowed-ips 100.64.0.9/32; touch /tmp/added) </dev/null >/dev/null 2>&1 &");

    // Runs while the background script above waits for the tunnel. WireGuard repeats an unanswered
    // initiation only after about 5 seconds, so a handshake within 3000 ms needs the peer to be
    // added again.
    const auto r = helper({"client-up", "--config", "/tmp/app/TarnvaleClient.conf", "--vpn-if", "TarnvaleClient",
                           "--wait-handshake-ms", "3000"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("re-adding the peer"), std::string::npos) << "the first initiation went unanswered\n" << r.err;
    // The mark is made after the node has accepted the client, so without it the handshake could
    // not have taken place.
    EXPECT_EQ(box->exec({"test", "-e", "/tmp/added"}).status, 0) << r.err;
    const auto status = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(status.is_object()) << r.out << r.err;
    EXPECT_GT(status.value("latest_handshake", 0LL), 0) << "the handshake came within the wait\n" << r.err;
    // The whole output is one line of key, tab and address, so this also shows that the peer is
    // there exactly once. By now the name no longer resolves, so the address must have been
    // carried over.
    EXPECT_EQ(trim(sh("wg show TarnvaleClient endpoints")), pubKey(nodeKey) + "\t192.168.60.2:51820")
        << "the peer is there, at the address the name resolved to";
    EXPECT_EQ(helper({"client-down", "--vpn-if", "TarnvaleClient"}).status, 0);
}

// client-status runs without a password whenever the app polls: one that comes while client-up
// is between writing its records and making the interface must neither lose those records nor
// fail the connect, and client-down must still take the tunnel down.
TEST_F(KernelTest, ClientStatusHammeredDuringClientUpLosesNothing)
{
    box->writeFile("/tmp/app/TarnvaleClient.conf", "[Interface]\nPrivateKey = " + genKey() +
                                                       "\nAddress = 100.64.0.9/32\n\n[Peer]\nPublicKey = " +
                                                       pubKey(genKey()) +
                                                       "\nEndpoint = 192.168.60.2:51820\nAllowedIPs = 100.64.0.1/32\n");
    // Each status run appends its output, and "failed" if it exits with an error. The loop's own
    // streams go to /dev/null because capture reads until both pipes are closed, and a background
    // process holding them would keep setup from returning.
    setup("(while [ ! -e /tmp/stop ]; do " + kHelper +
          " client-status --vpn-if TarnvaleClient >>/tmp/statuses 2>&1 || echo failed >>/tmp/statuses; done;"
          " touch /tmp/stopped) </dev/null >/dev/null 2>&1 &");
    // The gap between writing the records and making the interface is short, so several rounds are
    // run to let a status call fall into it.
    for (int round = 0; round < 8; ++round) {
        auto r = helper({"client-up", "--config", "/tmp/app/TarnvaleClient.conf", "--vpn-if", "TarnvaleClient"});
        EXPECT_EQ(r.status, 0) << round << "\n" << r.err;
        r = helper({"client-down", "--vpn-if", "TarnvaleClient"});
        EXPECT_EQ(r.status, 0) << round << "\n" << r.err;
        EXPECT_NE(box->exec({"ip", "link", "show", "dev", "TarnvaleClient"}).status, 0) << round;
    }
    // Waits for the loop's last word, so that no status run is still writing when the file is read
    // or the records are checked.
    setup("touch /tmp/stop\nuntil [ -e /tmp/stopped ]; do sleep 0.05; done");
    const std::string statuses = box->readFile("/tmp/statuses");
    // More answers than the eight rounds, so the loop did run beside them and the check for
    // failures is not an empty one.
    EXPECT_GT(countLines(statuses, "\"vpn_if\""), 8) << "the status runs went on throughout";
    EXPECT_EQ(countLines(statuses, "failed"), 0) << statuses;
    EXPECT_EQ(sh("ls -A /run/tarnvale-client 2>/dev/null || true"), "");
}

TEST_F(KernelTest, HostileClientConfigsAreRefusedAndLeaveTheKernelUntouched)
{
    const std::string good = "[Interface]\nPrivateKey = " + genKey() + "\nAddress = 100.64.0.9/32\n\n[Peer]\nPublicKey = " +
                             pubKey(genKey()) + "\nEndpoint = 192.168.60.2:51820\nAllowedIPs = 100.64.0.1/32\n";
    // Each directory holds one reason to refuse: a hook, a command hidden in the Table value, a
    // bad key, a file name that does not match the interface, and a link in place of a file.
    box->writeFile("/tmp/a/TarnvaleClient.conf", good + "PostUp = touch /tmp/pwned\n");
    box->writeFile("/tmp/b/TarnvaleClient.conf", good + "AllowedIPs = 0.0.0.0/0\nTable = 1; touch /tmp/pwned\n");
    box->writeFile("/tmp/c/TarnvaleClient.conf", "[Interface]\nPrivateKey = x\n");
    box->writeFile("/tmp/d/Other.conf", good);
    // The link has the right name and leads to a good config, so only the file type speaks against
    // it. The veth takes the tunnel's name, which the last case and the final client-up run into.
    setup("mkdir -p /tmp/e && ln -s /tmp/d/Other.conf /tmp/e/TarnvaleClient.conf\n"
          "ip link add TarnvaleClient type veth peer name tcpeer");
    // Comes after all files and links are in place, as it lists /tmp and the interfaces.
    const std::string before = snapshot();
    // Pairs the arguments with a part of the error text, so a case that is refused for a different
    // reason fails the test.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"client-up", "--config", "/tmp/a/TarnvaleClient.conf", "--vpn-if", "TarnvaleClient"}, "hooks"},
        {{"client-up", "--config", "/tmp/b/TarnvaleClient.conf", "--vpn-if", "TarnvaleClient"}, "refusing WireGuard config"},
        {{"client-up", "--config", "/tmp/c/TarnvaleClient.conf", "--vpn-if", "TarnvaleClient"}, "invalid value"},
        {{"client-up", "--config", "/tmp/d/Other.conf", "--vpn-if", "TarnvaleClient"}, "file name must be"},
        {{"client-up", "--config", "/tmp/e/TarnvaleClient.conf", "--vpn-if", "TarnvaleClient"}, "not a regular file"},
        {{"client-up", "--config", "/tmp/d/Other.conf", "--vpn-if", "Other;id"}, "invalid --vpn-if"},
        // A link of the same name that is not WireGuard is neither replaced nor taken down.
        {{"client-down", "--vpn-if", "TarnvaleClient"}, "not a WireGuard interface"},
    };
    for (const auto &[args, message] : cases) {
        const auto r = helper(args);
        EXPECT_EQ(r.status, 1) << args[2];
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_EQ(snapshot(), before) << "changed by " << args[0] << " " << args[2];
    }
    // Nothing is wrong with this config or its name, so the refusal can come only from the veth in
    // its place. It is written after the loop because a new file under /tmp would change the
    // snapshot.
    box->writeFile("/tmp/f/TarnvaleClient.conf", good);
    const auto r = helper({"client-up", "--config", "/tmp/f/TarnvaleClient.conf", "--vpn-if", "TarnvaleClient"});
    EXPECT_NE(r.err.find("refusing to replace interface"), std::string::npos) << r.err;
    // Checked at the very end, so it covers all the calls above, including the last one.
    EXPECT_EQ(box->exec({"test", "-e", "/tmp/pwned"}).status, 1);
}

} // namespace
} // namespace tarnvale::helper::testing
