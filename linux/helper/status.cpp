#include "status.h"

#include "json_output.h"
#include "nftables.h"
#include "routes.h"
#include "text.h"

namespace tarnvale::helper {

nlohmann::ordered_json ExitNodeStatus::toJson() const
{
    nlohmann::ordered_json j = {
        {"enabled", enabled},
        {"healthy", healthy},
        {"prefer_local_exit_breakout", preferLocalExitBreakout},
        {"ip_forward_enabled", ipForwardEnabled},
        {"vpn_interface_detected", vpnInterfaceDetected},
        {"vpn_interface_up", vpnInterfaceUp},
        {"wan_interface_detected", wanInterfaceDetected},
        {"wan_interface_up", wanInterfaceUp},
        {"nat_configured", natConfigured},
        {"forward_rules_configured", forwardRulesConfigured},
        {"route_installed", routeInstalled},
        {"client_cidr_matched", clientCidrMatched},
        {"breakout_routing_configured", breakoutRoutingConfigured},
    };
    auto text = [&](const char *key, const std::string &v) {
        if (!v.empty()) j[key] = v;
    };
    text("vpn_if", vpnIf);
    text("wan_if", wanIf);
    text("client_cidr", clientCidr);
    text("physical_ip", physicalIp);
    text("breakout_gateway", breakoutGateway);
    text("breakout_source", breakoutSource);
    text("error_reason", errorReason);
    return j;
}

nlohmann::ordered_json Diagnostics::toJson() const
{
    nlohmann::ordered_json j;
    j["status"] = status.toJson();
    j["sysctl_ip_forward"] = sysctlIpForward;
    if (!detectedVpnIf.empty()) j["detected_vpn_interface"] = detectedVpnIf;
    if (!detectedWanIf.empty()) j["detected_outbound_interface"] = detectedWanIf;
    j["app_managed_ruleset"] = {{"filter", filterRuleset}, {"nat", natRuleset}};
    j["routes"] = routes;
    j["latest_handshakes"] = latestHandshakes;
    j["transfer"] = transfer;
    return j;
}

Result<ExitNodeStatus> getExitNodeStatus(Context &ctx)
{
    return getExitNodeStatus(ctx, ctx.state.load(ctx.log));
}

Result<ExitNodeStatus> getExitNodeStatus(Context &ctx, const ExitNodeState &state)
{
    ExitNodeStatus s;
    s.enabled = !state.clientCidr.empty();
    s.preferLocalExitBreakout = state.preferLocalExitBreakout;
    s.vpnIf = state.vpnIf;
    s.wanIf = state.wanIf;
    s.clientCidr = state.clientCidr;
    s.physicalIp = state.physicalIp;
    s.breakoutGateway = state.breakoutGateway;
    s.breakoutSource = state.breakoutSource;

    auto forward = readIpForward(ctx.ipForwardPath);
    if (!forward.ok()) return forward.error();
    s.ipForwardEnabled = forward.value() == "1";

    if (s.vpnIf.empty()) {
        if (auto detected = detectVPNInterface(ctx, ""); detected.ok()) s.vpnIf = detected.value();
    }
    s.vpnInterfaceDetected = !s.vpnIf.empty();
    if (s.vpnInterfaceDetected) s.vpnInterfaceUp = interfaceIsUp(ctx, s.vpnIf);

    if (s.wanIf.empty()) {
        if (auto detected = detectOutboundInterface(ctx); detected.ok()) s.wanIf = detected.value();
    }
    s.wanInterfaceDetected = !s.wanIf.empty();
    if (s.wanInterfaceDetected) s.wanInterfaceUp = interfaceIsUp(ctx, s.wanIf);

    if (!s.clientCidr.empty()) {
        s.routeInstalled = routeInstalled(ctx, s.clientCidr, s.vpnIf);
        s.clientCidrMatched = s.routeInstalled;
    }
    if (!s.wanIf.empty() && !s.clientCidr.empty()) s.natConfigured = validateNAT(ctx, s.wanIf, s.clientCidr);
    if (!s.vpnIf.empty() && !s.wanIf.empty())
        s.forwardRulesConfigured = validateForwarding(ctx, s.vpnIf, s.wanIf);
    if (s.preferLocalExitBreakout)
        s.breakoutRoutingConfigured = validateBreakoutRouting(ctx, s.wanIf, s.clientCidr);

    if (s.enabled) {
        if (!s.ipForwardEnabled)
            s.errorReason = "forwarding off";
        else if (!s.vpnInterfaceDetected)
            s.errorReason = "vpn interface not detected";
        else if (!s.vpnInterfaceUp)
            s.errorReason = "vpn interface is down";
        else if (!s.wanInterfaceDetected)
            s.errorReason = "outbound interface not detected";
        else if (!s.wanInterfaceUp)
            s.errorReason = "outbound interface is down";
        else if (s.preferLocalExitBreakout && !s.breakoutRoutingConfigured)
            s.errorReason = "missing breakout routing";
        else if (!s.natConfigured)
            s.errorReason = "missing NAT";
        else if (!s.forwardRulesConfigured)
            s.errorReason = "missing forward rules";
        else if (!s.routeInstalled || !s.clientCidrMatched)
            s.errorReason = "route mismatch";
    }
    s.healthy = s.errorReason.empty();
    return s;
}

Result<Diagnostics> collectDiagnostics(Context &ctx)
{
    auto status = getExitNodeStatus(ctx);
    if (!status.ok()) return status.error();
    Diagnostics d;
    d.status = status.value();
    if (auto forward = readIpForward(ctx.ipForwardPath); forward.ok()) d.sysctlIpForward = forward.value();
    d.detectedVpnIf = d.status.vpnIf;
    d.detectedWanIf = d.status.wanIf;

    // A failing listing is kept too: its error text is what a person needs to see.
    auto listing = [&](const std::string &name, const std::vector<std::string> &args) {
        auto r = ctx.run.runCommandIgnoreFailure(name, args);
        return r.output;
    };
    d.natRuleset = listing("nft", {"list", "table", "ip", kNatTable});
    d.filterRuleset = listing("nft", {"list", "table", "inet", kFilterTable});
    d.routes = listing("ip", {"-4", "route", "show", "table", "all"});
    const std::string wgName = trimSpace(d.status.vpnIf).empty() ? "all" : d.status.vpnIf;
    d.latestHandshakes = listing("wg", {"show", wgName, "latest-handshakes"});
    d.transfer = listing("wg", {"show", wgName, "transfer"});
    return d;
}

Status commandStatus(Context &ctx, const std::vector<std::string> &)
{
    auto status = getExitNodeStatus(ctx);
    if (!status.ok()) return status.error();
    writeJson(ctx.out, status.value().toJson());
    return std::nullopt;
}

Status commandDiagnostics(Context &ctx, const std::vector<std::string> &)
{
    auto d = collectDiagnostics(ctx);
    if (!d.ok()) return d.error();
    writeJson(ctx.out, d.value().toJson());
    return std::nullopt;
}

namespace {

std::string stateOr(const std::string &fromState, const std::string &fromStatus)
{
    return trimSpace(fromState).empty() ? fromStatus : fromState;
}

} // namespace

Status commandValidateNat(Context &ctx, const std::vector<std::string> &)
{
    const ExitNodeState state = ctx.state.load(ctx.log);
    auto status = getExitNodeStatus(ctx, state);
    if (!status.ok()) return status.error();
    const ExitNodeStatus &s = status.value();
    // Keys in ascending order.
    nlohmann::ordered_json j;
    j["client_cidr"] = state.clientCidr.empty() ? s.clientCidr : state.clientCidr;
    j["client_cidr_match"] = s.clientCidrMatched;
    j["error_reason"] = s.errorReason;
    j["nat_valid"] = s.natConfigured;
    j["wan_if"] = stateOr(state.wanIf, s.wanIf);
    writeJson(ctx.out, j);
    return std::nullopt;
}

Status commandValidateForwarding(Context &ctx, const std::vector<std::string> &)
{
    const ExitNodeState state = ctx.state.load(ctx.log);
    auto status = getExitNodeStatus(ctx, state);
    if (!status.ok()) return status.error();
    const ExitNodeStatus &s = status.value();
    // Keys in ascending order.
    nlohmann::ordered_json j;
    j["error_reason"] = s.errorReason;
    j["forward_rules_valid"] = s.forwardRulesConfigured;
    j["forwarding_valid"] = s.ipForwardEnabled && s.forwardRulesConfigured;
    j["ip_forward_enabled"] = s.ipForwardEnabled;
    j["route_installed"] = s.routeInstalled;
    j["vpn_if"] = stateOr(state.vpnIf, s.vpnIf);
    j["wan_if"] = stateOr(state.wanIf, s.wanIf);
    writeJson(ctx.out, j);
    return std::nullopt;
}

Status commandDetectOutboundInterface(Context &ctx, const std::vector<std::string> &)
{
    auto wan = detectOutboundInterface(ctx);
    if (!wan.ok()) return wan.error();
    writeJson(ctx.out, nlohmann::ordered_json{{"outbound_interface", wan.value()}});
    return std::nullopt;
}

} // namespace tarnvale::helper
