/*
 * Finds the interfaces and default routes the helper works with, and sets up, removes and checks a
 * separate routing table for client traffic. Everything goes through the ip and wg programs, whose
 * output is parsed here. Detection first turns ip's text into route records and then chooses among
 * them; the chosen route is what enableBreakoutRouting copies into its own table, with a rule that
 * sends the client range there. The check functions read the live state and report false when a
 * command fails.
 */
#include "routes.h"

#include "text.h"
#include "validate.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include <nlohmann/json.hpp>

namespace tarnvale::helper {

namespace {

// The lambda takes an unsigned char because tolower is undefined for negative values, which a
// plain char can hold.
std::string lowerTrimmed(const std::string &s)
{
    std::string t = trimSpace(s);
    std::transform(t.begin(), t.end(), t.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return t;
}

// A decimal metric: the kernel keeps route metrics as unsigned 32-bit numbers.
bool parseMetric(const std::string &s, std::uint32_t &out)
{
    std::string_view v = s;
    // from_chars takes no plus sign, so one is removed by hand: "+100" gives 100 and "++100"
    // fails. "-1", "100x" and 4294967296 fail too, and `out` is left alone.
    if (!v.empty() && v[0] == '+') v.remove_prefix(1);
    if (v.empty() || v[0] == '+') return false;
    std::uint32_t value = 0;
    const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    if (ec != std::errc{} || ptr != v.data() + v.size()) return false;
    out = value;
    return true;
}

// ip prints a /32 range as the bare address; either form counts, as whole words.
bool mentionsRange(const std::string &output, const std::string &prefix, const std::string &cidr)
{
    for (const std::string &form : printedRangeForms(cidr)) {
        if (containsWords(output, prefix + form)) return true;
    }
    return false;
}

} // namespace

std::vector<DefaultRoute> parseDefaultRoutes(const std::string &text)
{
    std::vector<DefaultRoute> routes;
    for (const std::string &rawLine : splitLines(text)) {
        const std::string line = trimSpace(rawLine);
        if (line.empty()) continue;
        const std::vector<std::string> fields = splitFields(line);
        if (fields.empty() || fields[0] != "default") continue;
        DefaultRoute route;
        // Moves on by one word, not by pairs, because ip also prints single words such as "onlink"
        // that have no value. "default via GW dev eth0 metric 100" gives the gateway GW, the
        // interface eth0 and the metric 100. If a key is repeated on the line, the last value
        // stays.
        for (size_t i = 0; i + 1 < fields.size(); ++i) {
            const std::string &key = fields[i];
            const std::string &value = fields[i + 1];
            if (key == "dev")
                route.interface = value;
            else if (key == "via")
                route.gateway = value;
            else if (key == "src")
                route.source = value;
            else if (key == "metric")
                parseMetric(value, route.metric);
        }
        // Routes without a device are dropped, so callers can use `interface` without testing for
        // an empty name.
        if (!route.interface.empty()) routes.push_back(route);
    }
    return routes;
}

// Compares in lower case by prefix, so "wg0" and "Tun1" count as tunnels. "br-" needs its dash:
// "br0" is not matched and stays a candidate. An empty name counts as a tunnel, which keeps it
// from being chosen.
bool isTunnelLikeInterface(const std::string &name, const std::string &vpnIf)
{
    const std::string n = lowerTrimmed(name);
    if (n.empty() || n == lowerTrimmed(vpnIf) || n == "lo") return true;
    static const std::array<const char *, 12> prefixes = {
        "wg", "proton", "tun", "tap", "ppp", "utun", "tailscale", "zt", "docker", "veth", "virbr", "br-"};
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const char *p) { return n.rfind(p, 0) == 0; });
}

// A gateway outranks the metric: eth1 with a gateway and metric 100 beats eth0 without one and
// metric 50. Routes without a gateway, as on point-to-point links, are considered only if no
// candidate has one.
RouteChoice selectPhysicalDefaultRoute(const std::vector<DefaultRoute> &routes,
                                       const std::string &vpnIf)
{
    std::vector<DefaultRoute> candidates;
    for (const auto &r : routes) {
        if (!isTunnelLikeInterface(r.interface, vpnIf)) candidates.push_back(r);
    }
    auto best = [](const std::vector<DefaultRoute> &list, bool needGateway) -> RouteChoice {
        RouteChoice choice;
        for (const auto &r : list) {
            if (needGateway && r.gateway.empty()) continue;
            // The strict comparison keeps the route listed first when metrics are equal.
            if (!choice.found || r.metric < choice.route.metric) choice = {r, true};
        }
        return choice;
    };
    RouteChoice withGateway = best(candidates, true);
    if (withGateway.found) return withGateway;
    return best(candidates, false);
}

// Takes the last path component without its last extension: "dir/tv0.conf" gives "tv0" and
// "a.b.conf" gives "a.b". An empty path becomes "." and ".conf" starts with its only dot, so both
// give an empty name.
std::string deriveTunnelName(const std::string &path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    std::string base;
    if (p.empty())
        base = ".";
    else if (p == "/")
        base = "/";
    else
        base = p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
    const size_t dot = base.rfind('.');
    return dot == std::string::npos ? base : base.substr(0, dot);
}

Result<std::string> detectOutboundInterface(Context &ctx)
{
    auto out = ctx.run.runCommand("ip", {"-o", "route", "show", "default"});
    if (!out.ok()) return out.error();
    const auto routes = parseDefaultRoutes(out.value());
    if (routes.empty()) return Error("no outbound interface detected");
    // The first route in ip's own order, with no look at metrics or tunnel names;
    // detectPhysicalDefaultRoute does that filtering.
    return routes.front().interface;
}

Result<DefaultRoute> detectPhysicalDefaultRoute(Context &ctx, const std::string &vpnIf,
                                                const std::string &preferredIf)
{
    auto out = ctx.run.runCommand("ip", {"-o", "-4", "route", "show", "default"});
    if (!out.ok()) return out.error();
    const auto routes = parseDefaultRoutes(out.value());
    if (routes.empty()) return Error("no outbound interface detected");
    const std::string preferred = trimSpace(preferredIf);
    // A requested interface is matched exactly and skips the tunnel filter. If it has no default
    // route the call fails and does not fall back to another interface.
    if (!preferred.empty()) {
        for (const auto &r : routes) {
            if (r.interface == preferred) return r;
        }
        return Error("no default route found for requested physical interface " + quote(preferred));
    }
    RouteChoice choice = selectPhysicalDefaultRoute(routes, vpnIf);
    if (!choice.found) return Error("no physical outbound interface detected");
    return choice.route;
}

Result<std::string> detectVPNInterface(Context &ctx, const std::string &preferred)
{
    // A given name is returned as it came, untrimmed and without asking whether the interface
    // exists.
    if (!trimSpace(preferred).empty()) return preferred;
    auto out = ctx.run.runCommand("wg", {"show", "interfaces"});
    if (!out.ok()) return out.error();
    const auto words = splitFields(out.value());
    if (words.empty()) return Error("no WireGuard interface detected");
    return words.front();
}

bool interfaceIsUp(Context &ctx, const std::string &name)
{
    auto r = ctx.run.runCommandIgnoreFailure("ip", {"-o", "link", "show", "dev", name});
    return !r.cause && r.output.find("UP") != std::string::npos;
}

// Absent is reported only when ip itself says the device does not exist. Other failures and
// unexpected output give Other, so doubt is never taken for a missing or a WireGuard interface.
LinkKind linkKind(Context &ctx, const std::string &name)
{
    auto r = ctx.run.runCommandIgnoreFailure("ip", {"-d", "-j", "link", "show", "dev", name});
    if (r.cause) return r.output.find("does not exist") != std::string::npos ? LinkKind::Absent : LinkKind::Other;
    // With exceptions turned off, bad JSON gives a discarded value, which is not an array and so
    // ends as Other.
    const auto links = nlohmann::json::parse(r.output, nullptr, false);
    if (!links.is_array() || links.size() != 1 || !links[0].is_object()) return LinkKind::Other;
    const auto &link = links[0];
    const auto ifname = link.find("ifname");
    if (ifname == link.end() || !ifname->is_string() || ifname->get<std::string>() != name) return LinkKind::Other;
    const auto info = link.find("linkinfo");
    if (info == link.end() || !info->is_object()) return LinkKind::Other;
    const auto kind = info->find("info_kind");
    if (kind == info->end() || !kind->is_string()) return LinkKind::Other;
    if (*kind == "wireguard") return LinkKind::WireGuard;
    // A userspace WireGuard implementation works on a tun device, so ip reports "tun" for it. The
    // list from wg then tells it apart from other tun devices, comparing whole names so that "wg1"
    // does not match "wg10".
    if (*kind != "tun") return LinkKind::Other;
    auto listed = ctx.run.runCommandIgnoreFailure("wg", {"show", "interfaces"});
    if (listed.cause) return LinkKind::Other;
    for (const auto &word : splitFields(listed.output))
        if (word == name) return LinkKind::WireGuard;
    return LinkKind::Other;
}

Status enableBreakoutRouting(Context &ctx, const std::string &clientCidr, const DefaultRoute &route)
{
    if (trimSpace(clientCidr).empty()) return Error("breakout routing requires a client CIDR");
    if (trimSpace(route.interface).empty())
        return Error("breakout routing requires a physical interface");
    const std::string table = std::to_string(kBreakoutTable);
    // `replace` also works when the table already has such a route. The gateway and source are
    // added only if known: with both, the arguments end in "default via GW dev eth0 src S".
    std::vector<std::string> args = {"-4", "route", "replace", "table", table, "default"};
    if (!route.gateway.empty()) args.insert(args.end(), {"via", route.gateway});
    args.insert(args.end(), {"dev", route.interface});
    if (!route.source.empty()) args.insert(args.end(), {"src", route.source});
    if (auto r = ctx.run.runCommand("ip", args); !r.ok()) return r.error();
    // The rule comes after the route, so the table already has its default when client packets are
    // first sent there.
    if (auto r = ctx.run.runCommand("ip", {"-4", "rule", "add", "pref", std::to_string(kBreakoutRulePref),
                                           "from", clientCidr, "lookup", table});
        !r.ok())
        return r.error();
    return std::nullopt;
}

// Each half is skipped when its value is blank, so incomplete records still allow the other half
// to be removed. The rule goes first, so clients stop using the table before its route disappears.
// Preference, range and table are the same as in enableBreakoutRouting, because ip deletes the
// rule that matches them.
void disableBreakoutRouting(Context &ctx, const std::string &clientCidr, const std::string &wanIf)
{
    const std::string table = std::to_string(kBreakoutTable);
    if (!trimSpace(clientCidr).empty())
        ctx.run.runCommandIgnoreFailure("ip", {"-4", "rule", "del", "pref", std::to_string(kBreakoutRulePref), "from",
                                               clientCidr, "lookup", table});
    if (!trimSpace(wanIf).empty())
        ctx.run.runCommandIgnoreFailure("ip", {"-4", "route", "del", "table", table, "default", "dev", wanIf});
}

bool validateBreakoutRouting(Context &ctx, const std::string &wanIf, const std::string &clientCidr)
{
    // An empty interface name would shorten the search text to a bare "dev ", so empty values are
    // turned away before ip is asked.
    if (wanIf.empty() || clientCidr.empty()) return false;
    auto rules = ctx.run.runCommand("ip", {"-4", "rule", "show"});
    if (!rules.ok()) return false;
    if (!mentionsRange(rules.value(), "from ", clientCidr)) return false;
    // Matching whole words keeps a longer table number that begins with the same digits from
    // counting.
    if (!containsWords(rules.value(), "lookup " + std::to_string(kBreakoutTable))) return false;
    auto table = ctx.run.runCommand("ip", {"-4", "route", "show", "table", std::to_string(kBreakoutTable)});
    if (!table.ok()) return false;
    return containsWords(table.value(), "default") && containsWords(table.value(), "dev " + wanIf);
}

bool routeInstalled(Context &ctx, const std::string &clientCidr, const std::string &vpnIf)
{
    if (clientCidr.empty() || vpnIf.empty()) return false;
    auto out = ctx.run.runCommand("ip", {"-4", "route", "show", clientCidr});
    if (!out.ok()) return false;
    // The prefix is empty because a route line begins with the range itself, where a rule line has
    // "from" before it.
    return mentionsRange(out.value(), "", clientCidr) && containsWords(out.value(), "dev " + vpnIf);
}

} // namespace tarnvale::helper
