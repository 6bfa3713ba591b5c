#include "exit_node.h"

#include "files.h"
#include "flags.h"
#include "json_output.h"
#include "nftables.h"
#include "routes.h"
#include "status.h"
#include "text.h"
#include "validate.h"
#include "wg_config.h"

#include <set>
#include <unistd.h>

namespace tarnvale::helper {

namespace {

// A canonical config split for an update in place: the [Interface] keys only wg-quick applies
// (addresses, DNS, MTU, routing table), the text `wg syncconf` takes (everything else), and
// every peer's allowed addresses (wg-quick routes each into the interface).
struct NodeConfigParts {
    std::string plumbing;
    std::string wgText;
    std::set<std::string> allowedIps;
};

NodeConfigParts splitNodeConfig(const std::string &canonical)
{
    NodeConfigParts parts;
    parts.wgText = wireGuardOnlyText(canonical);
    bool inInterface = false;
    for (const std::string &line : splitLines(canonical)) {
        if (!line.empty() && line.front() == '[') {
            inInterface = line == "[Interface]";
            continue;
        }
        const auto eq = line.find(" = ");
        const std::string key = eq == std::string::npos ? line : line.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : line.substr(eq + 3);
        if (inInterface && isWgQuickOnlyKey(key)) {
            parts.plumbing += line + "\n";
        } else if (!inInterface && key == "AllowedIPs") {
            size_t start = 0;
            while (start <= value.size()) {
                const size_t comma = std::min(value.find(',', start), value.size());
                const std::string ip = trimSpace(value.substr(start, comma - start));
                if (!ip.empty()) parts.allowedIps.insert(ip);
                start = comma + 1;
            }
        }
    }
    return parts;
}

std::string keptNodeConfigPath(const Context &ctx, const std::string &wgIf)
{
    return ctx.nodeStateDir + "/" + wgIf + ".conf";
}

bool isDefaultRoute(const std::string &ip)
{
    return ip == "0.0.0.0/0" || ip == "::/0";
}

// Applies a config whose interface settings are those already up: the peers change in place
// (sessions of the peers that stay, and their handshakes, go on), and each new allowed address
// gets the route wg-quick would have added. False when it cannot, so the caller restarts.
bool updateNodeInPlace(Context &ctx, const std::string &wgIf, const std::string &keptText, const std::string &text)
{
    const NodeConfigParts kept = splitNodeConfig(keptText);
    const NodeConfigParts next = splitNodeConfig(text);
    if (kept.plumbing != next.plumbing || next.plumbing.find("Table = ") != std::string::npos) return false;
    for (const std::string &ip : next.allowedIps) {
        if (isDefaultRoute(ip)) return false; // wg-quick's own policy routing
    }
    ctx.log.log("sync node in place vpn_if=" + wgIf);
    if (auto r = ctx.run.runCommandWithInput(next.wgText, "wg", {"syncconf", wgIf, "/dev/stdin"}); !r.ok()) {
        ctx.log.log("ignored failure: " + r.error().text() + " (restarting the interface)");
        return false;
    }
    for (const std::string &ip : next.allowedIps) {
        if (kept.allowedIps.count(ip)) continue;
        const std::string family = ip.find(':') == std::string::npos ? "-4" : "-6";
        // The peer's own route, not any that covers it: exit service's static range or a relay
        // peer's range may go later, and replies to this peer would then leave by the default
        // route. A restart (wg-quick adds the narrowest ranges first) gives each its own.
        const auto shown = ctx.run.runCommandUnlogged(
            "ip", {family, "route", "show", "table", "main", "exact", ip, "dev", wgIf, "proto", "boot"});
        if (shown.ok() && !trimSpace(shown.value()).empty()) continue;
        if (auto r = ctx.run.runCommand("ip", {family, "route", "add", ip, "dev", wgIf}); !r.ok()) {
            ctx.log.log("ignored failure: " + r.error().text() + " (restarting the interface)");
            return false;
        }
    }
    // Only the route wg-quick (or the add above) made: exit service's static route to the same
    // address is disable-exit-node's to remove.
    for (const std::string &ip : kept.allowedIps) {
        if (next.allowedIps.count(ip)) continue;
        const std::string family = ip.find(':') == std::string::npos ? "-4" : "-6";
        ctx.run.runCommandIgnoreFailure("ip", {family, "route", "del", ip, "dev", wgIf, "proto", "boot", "metric", "0"});
    }
    return true;
}

FlagSet nodeFlags(const std::string &command)
{
    FlagSet flags(command);
    flags.addText("config", "path to WireGuard config");
    flags.addText("vpn-if", "vpn interface name");
    return flags;
}

// Only the route enable installs: wg-quick keeps its own route for a peer's address, and an
// unqualified delete would take that one first.
void deleteClientRoute(Context &ctx, const std::string &clientCidr, const std::string &vpnIf)
{
    ctx.run.runCommandIgnoreFailure("ip", {"-4", "route", "del", clientCidr, "dev", vpnIf, "proto", "static",
                                           "metric", kClientRouteMetric});
}

// False when sysctl failed, so forwarding may still be on.
bool restoreIpForward(Context &ctx, const std::string &original)
{
    const auto r = ctx.run.runCommandIgnoreFailure(
        "sysctl", {"-w", "net.ipv4.ip_forward=" + (original.empty() ? "0" : original)});
    return !r.cause;
}

// Whether the state records anything of exit service, finished or not.
bool namesExitService(const ExitNodeState &s)
{
    return !s.clientCidr.empty() || !s.wanIf.empty() || s.preferLocalExitBreakout || s.managedIpForward;
}

// Takes out what the state records, and the nft tables, whose names are ours alone (so they go
// even when a record of them was never written). Breakout routing goes only as recorded: its
// table is shared with other programs' tunnels. Returns false when forwarding the state says we
// turned on could not be put back.
bool removeExitService(Context &ctx, const ExitNodeState &state)
{
    if (!state.clientCidr.empty() && !state.vpnIf.empty()) deleteClientRoute(ctx, state.clientCidr, state.vpnIf);
    deleteNFTables(ctx);
    if (state.preferLocalExitBreakout) disableBreakoutRouting(ctx, state.clientCidr, state.wanIf);
    return !state.managedIpForward || restoreIpForward(ctx, state.originalIpForward);
}

// Drops the exit-service records once removeExitService has run; the forwarding record stays
// when forwarding could not be put back, so that the next disable tries again.
void forgetExitService(ExitNodeState &s, bool forwardRestored)
{
    s.wanIf.clear();
    s.clientCidr.clear();
    s.breakoutGateway.clear();
    s.breakoutSource.clear();
    s.preferLocalExitBreakout = false;
    if (forwardRestored) {
        s.originalIpForward.clear();
        s.managedIpForward = false;
    }
}

// What one enable run has changed so far, so that a failed run can take it out again.
struct EnableChanges {
    bool forward = false; // switched forwarding on; `forwardWas` is the value before
    std::string forwardWas;
    bool route = false;
    bool breakout = false;
    bool tables = false;
};

// Removal steps in reverse order of installation, each ignoring its failure. The earlier
// set-up was already cleared by the steps that ran, so nothing is put back. Returns false
// when forwarding this run turned on could not be put back.
bool rollBackEnable(Context &ctx, const EnableChanges &c, const std::string &vpnIf, const std::string &wanIf,
                    const std::string &clientCidr)
{
    ctx.log.log("enable exit node failed, removing what this run installed");
    if (c.tables) deleteNFTables(ctx);
    if (c.breakout) disableBreakoutRouting(ctx, clientCidr, wanIf);
    if (c.route) deleteClientRoute(ctx, clientCidr, vpnIf);
    return !c.forward || restoreIpForward(ctx, c.forwardWas);
}

void deleteWireGuardInterface(Context &ctx, const std::string &name)
{
    switch (linkKind(ctx, name)) {
    case LinkKind::Absent:
        return;
    case LinkKind::WireGuard:
        ctx.run.runCommandIgnoreFailure("ip", {"link", "delete", "dev", name});
        return;
    case LinkKind::Other:
        ctx.log.log("not deleting interface " + name + ": not a WireGuard interface");
        return;
    }
}

} // namespace

Status commandSyncNode(Context &ctx, const std::vector<std::string> &args)
{
    FlagSet flags = nodeFlags("sync-node");
    if (auto err = flags.parse(args, ctx.err)) return err;
    // The path is used exactly as given; only the emptiness test trims it.
    const std::string config = flags.text("config");
    if (trimSpace(config).empty()) return Error("sync-node requires --config");
    std::string vpnIf = trimSpace(flags.text("vpn-if"));
    if (!vpnIf.empty()) {
        if (auto err = checkInterfaceFlag("vpn-if", vpnIf)) return err;
    }
    auto checked = CheckedConfig::create(config, ctx.configCopyBase);
    if (!checked.ok()) return checked.error();
    const std::string runPath = checked.value()->path();
    // The copy has the original's file name, so this is the interface wg-quick acts on. A bare
    // name ("wg0.x", /etc/wireguard/wg0.x.conf) keeps its dot: the recorded name is this one, or
    // a later bare teardown-node would delete an unrelated "wg0".
    const std::string wgIf = deriveTunnelName(runPath);
    if (vpnIf.empty()) vpnIf = wgIf;

    ctx.log.log("sync node vpn_if=" + vpnIf + " config=" + config);
    auto text = readRegularFile(runPath, kMaxNodeConfigSize);
    if (!text.ok()) return text.error();
    const std::string kept = keptNodeConfigPath(ctx, wgIf);
    auto keptText = readRegularFile(kept, kMaxNodeConfigSize);
    ::unlink(kept.c_str()); // written again below once the interface runs this text
    bool updated = false;
    switch (linkKind(ctx, wgIf)) {
    case LinkKind::Absent:
        break;
    case LinkKind::WireGuard:
        // The interface this command brought up, with the same addresses: only peers changed.
        // Restarting it would cut every other peer and drop the first handshake of a new one.
        updated = keptText.ok() && updateNodeInPlace(ctx, wgIf, keptText.value(), text.value());
        // wg-quick refuses to bring up an interface that exists, so take it down first.
        if (!updated) ctx.run.runCommandIgnoreFailure("wg-quick", {"down", runPath});
        break;
    case LinkKind::Other:
        return Error("refusing to replace interface " + quote(wgIf) + ": not a WireGuard interface");
    }
    if (!updated) {
        if (auto up = ctx.run.runCommand("wg-quick", {"up", runPath}); !up.ok()) return up.error();
    }
    if (auto err = ensurePrivateDirectory(ctx.nodeStateDir)) {
        ctx.log.log("ignored failure: " + err->text() + " (the next sync restarts the interface)");
    } else if (auto err = writePrivateFile(kept, text.value())) {
        ctx.log.log("ignored failure: " + err->text() + " (the next sync restarts the interface)");
    }

    ExitNodeState state = ctx.state.load(ctx.log);
    state.vpnIf = vpnIf;
    state.configPath = config;
    state.updatedAt = ctx.now();
    return ctx.state.save(state);
}

Status commandTeardownNode(Context &ctx, const std::vector<std::string> &args)
{
    FlagSet flags = nodeFlags("teardown-node");
    if (auto err = flags.parse(args, ctx.err)) return err;
    const std::string flagConfig = trimSpace(flags.text("config"));
    const std::string flagVpnIf = trimSpace(flags.text("vpn-if"));
    if (!flagVpnIf.empty()) {
        if (auto err = checkInterfaceFlag("vpn-if", flagVpnIf)) return err;
    }
    const ExitNodeState state = ctx.state.load(ctx.log);
    const std::string path = flagConfig.empty() ? state.configPath : flagConfig;
    const std::string name = flagVpnIf.empty() ? state.vpnIf : flagVpnIf;

    // Exit service still on record (no disable ran, or one was cut short) is taken out before
    // the file that records it goes.
    bool forwardRestored = true;
    if (namesExitService(state)) {
        ctx.log.log("teardown node removing exit service vpn_if=" + state.vpnIf + " wan_if=" + state.wanIf +
                    " client_cidr=" + state.clientCidr);
        forwardRestored = removeExitService(ctx, state);
    }

    if (!path.empty()) {
        auto checked = CheckedConfig::create(path, ctx.configCopyBase);
        ctx.log.log("teardown node vpn_if=" + name + " config=" + path);
        if (checked.ok()) {
            ctx.run.runCommandIgnoreFailure("wg-quick", {"down", checked.value()->path()});
        } else {
            // A config that is gone, or was edited or replaced since, must not keep the node
            // up: the recorded interface is deleted below instead.
            ctx.log.log("ignored failure: " + checked.error().text());
        }
    } else if (!name.empty()) {
        ctx.log.log("teardown node deleting interface vpn_if=" + name);
    }
    // Whatever wg-quick left behind goes too, but only if it is a WireGuard interface.
    if (!name.empty()) {
        deleteWireGuardInterface(ctx, name);
        ::unlink(keptNodeConfigPath(ctx, name).c_str());
    }
    if (const std::string fromPath = path.empty() ? "" : wgQuickInterfaceName(wgQuickConfigFile(path)); !fromPath.empty())
        ::unlink(keptNodeConfigPath(ctx, fromPath).c_str());
    ::rmdir(ctx.nodeStateDir.c_str()); // only once empty: a node leaves nothing behind
    if (!forwardRestored) {
        ExitNodeState kept;
        kept.originalIpForward = state.originalIpForward;
        kept.managedIpForward = true;
        kept.updatedAt = ctx.now();
        return ctx.state.save(kept);
    }
    return ctx.state.remove();
}

Status commandEnableExitNode(Context &ctx, const std::vector<std::string> &args)
{
    FlagSet flags("enable-exit-node");
    flags.addText("vpn-if", "vpn interface name");
    flags.addText("wan-if", "wan interface name");
    flags.addText("client-cidr", "client subnet to egress");
    flags.addText("physical-ip",
                  "physical LAN IP of this device (reported back in status for heartbeat use)");
    flags.addBool("prefer-local-exit-breakout",
                  "route forwarded client traffic through the physical interface instead of the "
                  "host VPN default route");
    if (auto err = flags.parse(args, ctx.err)) return err;
    const std::string clientCidr = trimSpace(flags.text("client-cidr"));
    if (clientCidr.empty()) return Error("enable-exit-node requires --client-cidr");
    std::string vpnIf = trimSpace(flags.text("vpn-if"));
    const std::string physicalIp = trimSpace(flags.text("physical-ip"));
    const std::string preferredWan = trimSpace(flags.text("wan-if"));
    const bool breakout = flags.boolean("prefer-local-exit-breakout");

    // These values go into the rule set and onto ip's command line: check them before
    // anything runs.
    if (auto err = checkClientCidrFlag("client-cidr", clientCidr)) return err;
    if (!vpnIf.empty())
        if (auto err = checkInterfaceFlag("vpn-if", vpnIf)) return err;
    if (!preferredWan.empty())
        if (auto err = checkInterfaceFlag("wan-if", preferredWan)) return err;
    if (!physicalIp.empty())
        if (auto err = checkIpv4AddressFlag("physical-ip", physicalIp)) return err;

    const ExitNodeState before = ctx.state.load(ctx.log);

    if (vpnIf.empty()) {
        auto detected = detectVPNInterface(ctx, vpnIf);
        if (!detected.ok()) return detected.error();
        vpnIf = detected.value();
    }

    std::string wanIf;
    DefaultRoute breakoutRoute;
    if (breakout) {
        auto route = detectPhysicalDefaultRoute(ctx, vpnIf, preferredWan);
        if (!route.ok()) return route.error();
        breakoutRoute = route.value();
        wanIf = breakoutRoute.interface;
    } else if (!preferredWan.empty()) {
        wanIf = preferredWan;
    } else {
        auto detected = detectOutboundInterface(ctx);
        if (!detected.ok()) return detected.error();
        wanIf = detected.value();
    }
    // Detected names are checked too before they reach a rule set.
    if (!isValidInterfaceName(vpnIf))
        return Error("detected WireGuard interface " + quote(vpnIf) + " is not a valid interface name");
    if (!isValidInterfaceName(wanIf))
        return Error("detected outbound interface " + quote(wanIf) + " is not a valid interface name");

    auto forward = readIpForward(ctx.ipForwardPath);
    if (!forward.ok()) return forward.error();
    const bool turnForwardOn = forward.value() != "1";

    ExitNodeState state = before;
    state.vpnIf = vpnIf;
    state.wanIf = wanIf;
    state.clientCidr = clientCidr;
    state.physicalIp = physicalIp;
    state.breakoutGateway = breakout ? breakoutRoute.gateway : "";
    state.breakoutSource = breakout ? breakoutRoute.source : "";
    state.preferLocalExitBreakout = breakout;
    if (turnForwardOn) {
        state.originalIpForward = forward.value();
        state.managedIpForward = true;
    }
    state.updatedAt = ctx.now();

    // The state is about to name another client route and breakout: the earlier ones go first,
    // while the file still names them (a run killed after the save would leave them unnamed).
    if (!before.clientCidr.empty() && !before.vpnIf.empty() &&
        (before.clientCidr != clientCidr || before.vpnIf != vpnIf))
        deleteClientRoute(ctx, before.clientCidr, before.vpnIf);
    if (before.preferLocalExitBreakout) disableBreakoutRouting(ctx, before.clientCidr, before.wanIf);
    // Every change below is on record before it is made, so that a run killed at any point
    // leaves a state from which disable-exit-node and teardown-node take it out again.
    if (auto err = ctx.state.save(state)) return err;

    // From the first kernel change on, a failure takes out what this run installed and puts
    // back the state it started from; forwarding that stays on stays on record.
    EnableChanges changes;
    const auto fail = [&](Error e) -> Status {
        if (!rollBackEnable(ctx, changes, vpnIf, wanIf, clientCidr)) return e;
        const Status put = before == ExitNodeState{} ? ctx.state.remove() : ctx.state.save(before);
        if (put) ctx.log.log("ignored failure: " + put->text());
        return e;
    };
    if (turnForwardOn) {
        changes.forward = true;
        changes.forwardWas = forward.value();
        if (auto r = ctx.run.runCommand("sysctl", {"-w", "net.ipv4.ip_forward=1"}); !r.ok())
            return fail(r.error());
    }

    ctx.log.log("enable exit node vpn_if=" + vpnIf + " wan_if=" + wanIf + " client_cidr=" + clientCidr);
    changes.route = true;
    if (auto r = ctx.run.runCommand("ip", {"-4", "route", "replace", clientCidr, "dev", vpnIf, "proto",
                                           "static", "metric", kClientRouteMetric});
        !r.ok())
        return fail(r.error());
    if (breakout) {
        changes.breakout = true;
        if (auto err = enableBreakoutRouting(ctx, clientCidr, breakoutRoute)) return fail(*err);
    }
    changes.tables = true;
    if (auto err = applyNFTables(ctx, vpnIf, wanIf, clientCidr)) return fail(*err);

    // A failed check puts back the state the run started from.
    auto status = getExitNodeStatus(ctx, state);
    if (!status.ok()) return fail(status.error());
    if (!status.value().healthy)
        return fail(Error("exit node validation failed: " + status.value().errorReason));
    state.updatedAt = ctx.now();
    if (auto err = ctx.state.save(state)) return fail(*err);
    writeJson(ctx.out, status.value().toJson());
    return std::nullopt;
}

Status commandDisableExitNode(Context &ctx, const std::vector<std::string> &)
{
    ExitNodeState state = ctx.state.load(ctx.log);
    ctx.log.log("disable exit node vpn_if=" + state.vpnIf + " wan_if=" + state.wanIf +
                " client_cidr=" + state.clientCidr);
    // The records are cleared only after every removal has run: a run killed midway leaves
    // them, and the next run does it all again.
    const bool forwardRestored = removeExitService(ctx, state);
    forgetExitService(state, forwardRestored);
    state.updatedAt = ctx.now();
    if (state.configPath.empty() && state.vpnIf.empty() && !state.managedIpForward) return ctx.state.remove();
    return ctx.state.save(state);
}

} // namespace tarnvale::helper
