#include "exit_node.h"

#include "flags.h"
#include "json_output.h"
#include "nftables.h"
#include "routes.h"
#include "status.h"
#include "text.h"
#include "validate.h"
#include "wg_config.h"

namespace tarnvale::helper {

namespace {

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

void restoreIpForward(Context &ctx, const std::string &original)
{
    ctx.run.runCommandIgnoreFailure("sysctl",
                                    {"-w", "net.ipv4.ip_forward=" + (original.empty() ? "0" : original)});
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
// set-up was already cleared by the steps that ran, so nothing is put back.
void rollBackEnable(Context &ctx, const EnableChanges &c, const std::string &vpnIf, const std::string &clientCidr)
{
    ctx.log.log("enable exit node failed, removing what this run installed");
    if (c.tables) deleteNFTables(ctx);
    if (c.breakout) disableBreakoutRouting(ctx);
    if (c.route) deleteClientRoute(ctx, clientCidr, vpnIf);
    if (c.forward) restoreIpForward(ctx, c.forwardWas);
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
    } else {
        vpnIf = deriveTunnelName(config);
    }
    auto checked = CheckedConfig::create(config, ctx.configCopyBase);
    if (!checked.ok()) return checked.error();
    const std::string runPath = checked.value()->path();

    ctx.log.log("sync node vpn_if=" + vpnIf + " config=" + config);
    // wg-quick refuses to bring up an interface that exists, so take it down first; the copy
    // has the original's file name, so this is the interface wg-quick acts on.
    const std::string wgIf = deriveTunnelName(runPath);
    switch (linkKind(ctx, wgIf)) {
    case LinkKind::Absent:
        break;
    case LinkKind::WireGuard:
        ctx.run.runCommandIgnoreFailure("wg-quick", {"down", runPath});
        break;
    case LinkKind::Other:
        return Error("refusing to replace interface " + quote(wgIf) + ": not a WireGuard interface");
    }
    if (auto up = ctx.run.runCommand("wg-quick", {"up", runPath}); !up.ok()) return up.error();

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
    if (!name.empty()) deleteWireGuardInterface(ctx, name);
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

    ExitNodeState state = ctx.state.load(ctx.log);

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

    // From the first kernel change on, a failure takes out what this run installed.
    EnableChanges changes;
    const auto fail = [&](Error e) -> Status {
        rollBackEnable(ctx, changes, vpnIf, clientCidr);
        return e;
    };
    if (forward.value() != "1") {
        if (auto r = ctx.run.runCommand("sysctl", {"-w", "net.ipv4.ip_forward=1"}); !r.ok())
            return fail(r.error());
        changes.forward = true;
        changes.forwardWas = forward.value();
        state.originalIpForward = forward.value();
        state.managedIpForward = true;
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
    } else {
        disableBreakoutRouting(ctx);
    }
    changes.tables = true;
    if (auto err = applyNFTables(ctx, vpnIf, wanIf, clientCidr)) return fail(*err);

    state.vpnIf = vpnIf;
    state.wanIf = wanIf;
    state.clientCidr = clientCidr;
    state.physicalIp = physicalIp;
    state.breakoutGateway = breakout ? breakoutRoute.gateway : "";
    state.breakoutSource = breakout ? breakoutRoute.source : "";
    state.preferLocalExitBreakout = breakout;
    state.updatedAt = ctx.now();

    // Checked before the state is saved, so a failed run leaves the file as it was.
    auto status = getExitNodeStatus(ctx, state);
    if (!status.ok()) return fail(status.error());
    if (!status.value().healthy)
        return fail(Error("exit node validation failed: " + status.value().errorReason));
    if (auto err = ctx.state.save(state)) return fail(*err);
    writeJson(ctx.out, status.value().toJson());
    return std::nullopt;
}

Status commandDisableExitNode(Context &ctx, const std::vector<std::string> &)
{
    ExitNodeState state = ctx.state.load(ctx.log);
    ctx.log.log("disable exit node vpn_if=" + state.vpnIf + " wan_if=" + state.wanIf +
                " client_cidr=" + state.clientCidr);
    if (!state.clientCidr.empty() && !state.vpnIf.empty()) deleteClientRoute(ctx, state.clientCidr, state.vpnIf);
    deleteNFTables(ctx);
    disableBreakoutRouting(ctx);
    if (state.managedIpForward) restoreIpForward(ctx, state.originalIpForward);
    state.wanIf.clear();
    state.clientCidr.clear();
    state.breakoutGateway.clear();
    state.breakoutSource.clear();
    state.preferLocalExitBreakout = false;
    state.originalIpForward.clear();
    state.managedIpForward = false;
    state.updatedAt = ctx.now();
    if (state.configPath.empty() && state.vpnIf.empty()) return ctx.state.remove();
    return ctx.state.save(state);
}

} // namespace tarnvale::helper
