// Route parsing and selection, tunnel-like names, detection errors, breakout routing and the
// checks against what ip really prints.
#include "helper_fixture.h"
#include "nftables.h"
#include "routes.h"

#include <gtest/gtest.h>

namespace tarnvale::helper::testing {
namespace {

TEST(ParseDefaultRoutes, FieldsAndDroppedLines)
{
    struct Case {
        std::string text;
        std::vector<DefaultRoute> routes;
    };
    // Expected routes list interface, gateway, source and metric in that order. A line without a
    // device is dropped, as is one that does not begin with "default". A metric that cannot be
    // read keeps the value it had, here 0, and a repeated "dev" replaces the earlier one, so "dev
    // a metric 5 dev b" gives device b.
    const std::vector<Case> cases = {
        {"default via 192.168.1.1 dev eth0 proto dhcp src 192.168.1.20 metric 100",
         {{"eth0", "192.168.1.1", "192.168.1.20", 100}}},
        {"default dev wg0 scope link", {{"wg0", "", "", 0}}},
        {"default via 10.0.0.1", {}},
        {"10.0.0.0/8 via 10.0.0.1 dev eth0", {}},
        {"  \n\n  default via 10.0.0.1 dev eth1 metric abc  \n", {{"eth1", "10.0.0.1", "", 0}}},
        {"default via 1.1.1.1 dev a metric 5 dev b", {{"b", "1.1.1.1", "", 5}}},
        // A value is itself looked at as a keyword: "dev" after "via" is the device.
        {"default via dev eth2", {{"eth2", "dev", "", 0}}},
        {"default dev", {}},
        {"default via 10.0.0.1 dev eth0 metric 100\ndefault dev wlan0 metric 600",
         {{"eth0", "10.0.0.1", "", 100}, {"wlan0", "", "", 600}}},
        // Metrics are unsigned 32-bit numbers; one past the range leaves the metric unchanged.
        {"default via 10.0.0.1 dev eth0 metric 3000000000", {{"eth0", "10.0.0.1", "", 3000000000u}}},
        {"default via 10.0.0.1 dev eth0 metric 4294967295", {{"eth0", "10.0.0.1", "", 4294967295u}}},
        {"default via 10.0.0.1 dev eth0 metric 4294967296", {{"eth0", "10.0.0.1", "", 0}}},
        {"default via 10.0.0.1 dev eth0 metric -1", {{"eth0", "10.0.0.1", "", 0}}},
    };
    for (const auto &c : cases) EXPECT_EQ(parseDefaultRoutes(c.text), c.routes) << c.text;
}

// Tunnel-like interfaces are left out first. Among the others a gateway outranks any metric, then
// the lower metric wins, then the earlier position in the list.
TEST(SelectPhysicalDefaultRoute, PrefersGatewayThenLowestMetricThenFirstListed)
{
    struct Case {
        const char *name;
        std::vector<DefaultRoute> routes;
        bool found;
        std::string interface;
    };
    // In the first case tun0 has the best metric, 50, but is a tunnel, so eth0 with 100 beats
    // wlan0 with 600. In the second, wlan0 wins with 600 against 10 because only it has a gateway.
    // The metric 3000000000 would turn negative in a signed 32-bit integer and wrongly win against
    // 600, so the comparison must stay unsigned.
    const std::vector<Case> cases = {
        {"tunnel with lowest metric is skipped",
         {{"wlan0", "192.168.0.1", "", 600}, {"eth0", "10.0.0.1", "", 100}, {"tun0", "10.8.0.1", "", 50}}, true, "eth0"},
        {"gateway beats any route without one",
         {{"eth0", "", "", 10}, {"wlan0", "192.168.0.1", "", 600}}, true, "wlan0"},
        {"equal metrics: first listed", {{"eth0", "1.1.1.1", "", 100}, {"eth1", "2.2.2.2", "", 100}}, true, "eth0"},
        {"no gateway anywhere: lowest metric", {{"eth0", "", "", 100}, {"eth1", "", "", 20}}, true, "eth1"},
        {"metric past the signed range loses",
         {{"eth0", "10.0.0.1", "", 3000000000u}, {"wlan0", "192.168.0.1", "", 600}}, true, "wlan0"},
        {"node interface in other case is a tunnel", {{"tarnvalenode", "1.1.1.1", "", 0}}, false, ""},
        {"only tunnels", {{"wg0", "1.1.1.1", "", 0}, {"lo", "", "", 0}}, false, ""},
    };
    for (const auto &c : cases) {
        auto r = selectPhysicalDefaultRoute(c.routes, "TarnvaleNode");
        EXPECT_EQ(r.found, c.found) << c.name;
        // Also checked when nothing is found: the returned route must then have an empty interface
        // name, not that of a skipped tunnel.
        EXPECT_EQ(r.route.interface, c.interface) << c.name;
    }
}

TEST(TunnelLike, NamesAndPrefixes)
{
    // Blank names count as tunnels, so a route without a usable name is not taken for a physical
    // one. Matching ignores case and surrounding blanks, both for the node's own interface and, as
    // "WG1" shows, for the prefixes.
    for (const char *name : {"", "  ", "lo", "TARNVALENODE", " tarnvalenode ", "wg0", "proton0", "tun1", "tap0",
                             "ppp0", "utun3", "tailscale0", "zt7", "docker0", "veth12", "virbr0", "br-abc", "WG1"})
        EXPECT_TRUE(isTunnelLikeInterface(name, "TarnvaleNode")) << name;
    // "low0" shows that "lo" must match as a whole name, and "br0" that only "br-" marks a bridge
    // as tunnel-like, not "br" alone.
    for (const char *name : {"eth0", "wlan0", "enp3s0", "br0", "bond0", "low0"})
        EXPECT_FALSE(isTunnelLikeInterface(name, "TarnvaleNode")) << name;
}

TEST(DeriveTunnelName, LastElementWithoutExtension)
{
    // Only the last extension goes, so "a.b.conf" keeps its inner dot, and a trailing slash does
    // not make the name empty.
    EXPECT_EQ(deriveTunnelName("/home/u/.local/share/tarnvale/TarnvaleNode.conf"), "TarnvaleNode");
    EXPECT_EQ(deriveTunnelName("/etc/x/a.b.conf"), "a.b");
    EXPECT_EQ(deriveTunnelName("/etc/x/plain/"), "plain");
    EXPECT_EQ(deriveTunnelName("name"), "name");
}

class DetectionTest : public HelperFixture {};

TEST_F(DetectionTest, PhysicalRouteErrors)
{
    // Replies are keyed by the whole command line. If the code asked ip with other arguments, it
    // would get the executor's default, success with no output, and the test would see a different
    // error.
    exec.replies["ip -o -4 route show default"] = {"default via 10.0.0.1 dev eth0 metric 100\n"};
    // The requested name is trimmed before use: the message quotes "eth1" without the blanks. A
    // request that has no default route is an error, with no fallback to eth0.
    auto r = detectPhysicalDefaultRoute(*ctx, "TarnvaleNode", " eth1 ");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "no default route found for requested physical interface \"eth1\"");

    exec.replies["ip -o -4 route show default"] = {"default dev tun0 metric 5\n"};
    r = detectPhysicalDefaultRoute(*ctx, "TarnvaleNode", "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "no physical outbound interface detected");

    // No default route at all gives a different message from the case above, where routes exist
    // but all of them are tunnels.
    exec.replies["ip -o -4 route show default"] = {""};
    r = detectPhysicalDefaultRoute(*ctx, "TarnvaleNode", "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "no outbound interface detected");

    // When ip itself fails, the error carries both its exit status and its output.
    exec.replies["ip -o -4 route show default"] = {"Error: boom", 2};
    r = detectPhysicalDefaultRoute(*ctx, "TarnvaleNode", "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "ip failed: exit status 2 (Error: boom)");
}

TEST_F(DetectionTest, OutboundInterfaceTakesTheFirstDefaultRouteEvenATunnel)
{
    // This command has no "-4", unlike the one used for the physical route, so the two lookups
    // need separate scripted replies.
    exec.replies["ip -o route show default"] = {"default dev tun0 metric 5\ndefault via 1.1.1.1 dev eth0\n"};
    auto r = detectOutboundInterface(*ctx);
    ASSERT_TRUE(r.ok());
    // Neither the tunnel filter nor the preference for a gateway applies here;
    // selectPhysicalDefaultRoute would choose eth0 from the same two routes.
    EXPECT_EQ(r.value(), "tun0");
}

TEST_F(DetectionTest, VpnInterfaceFromWg)
{
    exec.replies["wg show interfaces"] = {"wg1 wg2\n"};
    EXPECT_EQ(detectVPNInterface(*ctx, "").value(), "wg1");
    // A requested name is returned as given even though wg lists only wg1 and wg2. A blank
    // request, tried below, counts as none.
    EXPECT_EQ(detectVPNInterface(*ctx, "mine").value(), "mine");
    exec.replies["wg show interfaces"] = {""};
    auto r = detectVPNInterface(*ctx, "  ");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "no WireGuard interface detected");
}

TEST_F(DetectionTest, BreakoutRoutingCommands)
{
    // The whole list is compared, so the order matters: the table gets its default route before
    // the rule starts sending client traffic to it. An empty gateway and source leave out "via"
    // and "src", and the metric 7 does not appear in the command.
    ASSERT_FALSE(enableBreakoutRouting(*ctx, "100.64.0.0/10", {"eth0", "", "", 7}).has_value());
    EXPECT_EQ(exec.lines(), (std::vector<std::string>{
                                "ip -4 route replace table 51820 default dev eth0",
                                "ip -4 rule add pref 11000 from 100.64.0.0/10 lookup 51820",
                            }));
    exec.calls.clear();
    ASSERT_FALSE(enableBreakoutRouting(*ctx, "100.64.0.9/32", {"eth0", "192.168.1.1", "192.168.1.20", 100}).has_value());
    EXPECT_TRUE(exec.ran("ip -4 route replace table 51820 default via 192.168.1.1 dev eth0 src 192.168.1.20"));

    exec.calls.clear();
    // Both inputs are checked before any program starts, so a refused call leaves the routing
    // untouched; the empty call list at the end confirms it.
    EXPECT_EQ(enableBreakoutRouting(*ctx, " ", {"eth0", "", "", 0})->text(), "breakout routing requires a client CIDR");
    EXPECT_EQ(enableBreakoutRouting(*ctx, "10.0.0.0/8", {" ", "", "", 0})->text(),
              "breakout routing requires a physical interface");
    EXPECT_TRUE(exec.calls.empty());
}

// ip prints a host route and a host rule without "/32"; the checks must still see them, and
// must not mistake a longer address or interface name for them.
TEST_F(DetectionTest, RouteAndRuleChecksMatchWhatIpPrints)
{
    struct Case {
        const char *name;
        std::string cidr;
        std::string routeOutput;
        bool routeOk;
    };
    // The lookup is made with "/32" while the answer comes without it, so the check has to drop
    // the suffix before comparing. "TarnvaleNode2" begins with the wanted name and must not pass
    // for it.
    const std::vector<Case> routeCases = {
        {"host route", "100.64.0.9/32", "100.64.0.9 dev TarnvaleNode proto static scope link metric 50", true},
        {"network route", "100.64.0.0/10", "100.64.0.0/10 dev TarnvaleNode proto static scope link metric 50", true},
        {"other device", "100.64.0.9/32", "100.64.0.9 dev TarnvaleNode2 proto static scope link metric 50", false},
        {"no route", "100.64.0.9/32", "", false},
    };
    for (const auto &c : routeCases) {
        exec.replies["ip -4 route show " + c.cidr] = {c.routeOutput};
        EXPECT_EQ(routeInstalled(*ctx, c.cidr, "TarnvaleNode"), c.routeOk) << c.name;
    }

    // The table's route stays correct for all the rule cases, so each result depends on the rule
    // text alone.
    exec.replies["ip -4 route show table 51820"] = {"default via 192.168.1.1 dev eth0 src 192.168.1.20"};
    // The two refused rules each differ from a good one by a single trailing digit, in the address
    // or in the table number, so both parts must match as whole words.
    const std::vector<std::tuple<const char *, std::string, std::string, bool>> ruleCases = {
        {"host rule", "100.64.0.9/32", "11000:\tfrom 100.64.0.9 lookup 51820", true},
        {"network rule", "100.64.0.0/10", "11000:\tfrom 100.64.0.0/10 lookup 51820", true},
        {"longer address", "100.64.0.9/32", "11000:\tfrom 100.64.0.90 lookup 51820", false},
        {"other table", "100.64.0.9/32", "11000:\tfrom 100.64.0.9 lookup 518200", false},
    };
    for (const auto &[name, cidr, rules, ok] : ruleCases) {
        exec.replies["ip -4 rule show"] = {rules};
        EXPECT_EQ(validateBreakoutRouting(*ctx, "eth0", cidr), ok) << name;
    }
    // The rule is valid again here, so the refusal can only come from the interface: "eth" is
    // merely the start of the route's "eth0".
    exec.replies["ip -4 rule show"] = {"11000:\tfrom 100.64.0.9 lookup 51820"};
    EXPECT_FALSE(validateBreakoutRouting(*ctx, "eth", "100.64.0.9/32")) << "outbound name prefix";
}

TEST_F(DetectionTest, RuleSetChecksMatchWhatNftPrints)
{
    scriptHealthyMachine(exec);
    EXPECT_TRUE(validateNAT(*ctx, "eth0", "100.64.0.9/32"));
    // Each refused call changes one argument of an accepted one, so it shows that this argument is
    // really compared with the rule set.
    EXPECT_FALSE(validateNAT(*ctx, "eth1", "100.64.0.9/32"));
    EXPECT_FALSE(validateNAT(*ctx, "eth0", "100.64.0.0/10"));
    EXPECT_TRUE(validateForwarding(*ctx, "TarnvaleNode", "eth0"));
    EXPECT_FALSE(validateForwarding(*ctx, "TarnvaleNode", "eth1"));
    // The rule set as loaded (before nft reorders the state set) also counts.
    exec.replies["nft list table inet tarnvale_exit_filter"] = {
        "iifname \"TarnvaleNode\" oifname \"eth0\" counter accept\n"
        "iifname \"eth0\" oifname \"TarnvaleNode\" ct state related,established accept\n"};
    EXPECT_TRUE(validateForwarding(*ctx, "TarnvaleNode", "eth0"));
    // A table that cannot be listed makes the check return false, so a missing table reads as NAT
    // not being in place.
    exec.replies["nft list table ip tarnvale_exit_nat"] = {"Error: No such file or directory", 1};
    EXPECT_FALSE(validateNAT(*ctx, "eth0", "100.64.0.9/32"));
}

TEST(RuleSet, ExactText)
{
    // The forward chain drops by default, so its two accept rules decide what passes: anything
    // from the tunnel to the uplink, but only replies on the way back. Masquerading is limited to
    // the client range leaving by the uplink, which keeps the machine's other traffic out of it.
    // The accept lines are the same text that validateForwarding is given above as the form before
    // nft reorders it, so a change of wording here affects that check too.
    EXPECT_EQ(buildRuleset("TarnvaleNode", "eth0", "100.64.0.0/10"),
              "table ip tarnvale_exit_nat {\n"
              "\tchain postrouting {\n"
              "\t\ttype nat hook postrouting priority 100; policy accept;\n"
              "\t\toifname \"eth0\" ip saddr 100.64.0.0/10 counter masquerade\n"
              "\t}\n"
              "}\n"
              "table inet tarnvale_exit_filter {\n"
              "\tchain forward {\n"
              "\t\ttype filter hook forward priority 0; policy drop;\n"
              "\t\tiifname \"TarnvaleNode\" oifname \"eth0\" counter accept\n"
              "\t\tiifname \"eth0\" oifname \"TarnvaleNode\" ct state related,established accept\n"
              "\t}\n"
              "}\n");
}

} // namespace
} // namespace tarnvale::helper::testing
