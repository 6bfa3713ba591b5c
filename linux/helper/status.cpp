/*
 * Works out whether the exit node is working and prints that, or one part of it, as JSON.
 * getExitNodeStatus is the centre: it starts from the saved state, fills in missing interface
 * names by detection, probes the system and picks one error reason. The status, diagnostics and
 * validate commands all build on it. The peer listing takes its own path, from a checked flag
 * through wg's dump to parseNodePeers. A node found unhealthy is still a successful command; the
 * finding is in the JSON.
 */
#include "status.h"

#include "flags.h"
#include "json_output.h"
#include "nftables.h"
#include "routes.h"
#include "text.h"
#include "validate.h"

#include <algorithm>

namespace tarnvale::helper {

// The flags are always present, even when false, while empty texts are left out. A reader must
// therefore treat a missing text key as empty.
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

// Here the listings are written even when empty; only the two interface names are dropped when
// there is none.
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

// Takes the state as an argument so that a caller who also prints from it works on the same
// snapshot and does not load the file twice.
Result<ExitNodeStatus> getExitNodeStatus(Context &ctx, const ExitNodeState &state)
{
    ExitNodeStatus s;
    // A saved client range is what marks the node as enabled; there is no separate flag for it.
    s.enabled = !state.clientCidr.empty();
    s.preferLocalExitBreakout = state.preferLocalExitBreakout;
    s.vpnIf = state.vpnIf;
    s.wanIf = state.wanIf;
    s.clientCidr = state.clientCidr;
    s.physicalIp = state.physicalIp;
    s.breakoutGateway = state.breakoutGateway;
    s.breakoutSource = state.breakoutSource;

    // The one probe whose failure ends the call. A failed detection further down only leaves its
    // name empty and shows up as a flag and a reason.
    auto forward = readIpForward(ctx.ipForwardPath);
    if (!forward.ok()) return forward.error();
    s.ipForwardEnabled = forward.value() == "1";

    // A saved name wins and is not checked against detection; interfaceIsUp below then tells
    // whether it is usable.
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

    // Must follow the VPN detection above, because the route is checked against the final
    // interface name. Both flags take the result of this one check.
    if (!s.clientCidr.empty()) {
        s.routeInstalled = routeInstalled(ctx, s.clientCidr, s.vpnIf);
        s.clientCidrMatched = s.routeInstalled;
    }
    // Each check runs only when its inputs are known; otherwise its flag stays as it was
    // initialised. NAT needs the uplink and the client range, forwarding needs both interfaces.
    if (!s.wanIf.empty() && !s.clientCidr.empty()) s.natConfigured = validateNAT(ctx, s.wanIf, s.clientCidr);
    if (!s.vpnIf.empty() && !s.wanIf.empty())
        s.forwardRulesConfigured = validateForwarding(ctx, s.vpnIf, s.wanIf);
    if (s.preferLocalExitBreakout)
        s.breakoutRoutingConfigured = validateBreakoutRouting(ctx, s.wanIf, s.clientCidr);

    // The first failing check gives the reason, so the order runs from causes to consequences.
    // With forwarding off and NAT missing, the report says "forwarding off", and "missing NAT"
    // appears only once forwarding is on.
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
    // A node that is not enabled gets no reason above and so reports healthy; read this together
    // with `enabled`.
    s.healthy = s.errorReason.empty();
    return s;
}

// Fails only if the status itself fails. The listings after it are best effort, so a missing tool
// does not hide the rest of the report.
Result<Diagnostics> collectDiagnostics(Context &ctx)
{
    auto status = getExitNodeStatus(ctx);
    if (!status.ok()) return status.error();
    Diagnostics d;
    d.status = status.value();
    // Reads the switch again to keep its raw text, where the status holds only whether it was "1".
    // If this second read fails, the text is left unset.
    if (auto forward = readIpForward(ctx.ipForwardPath); forward.ok()) d.sysctlIpForward = forward.value();
    // These copy the names the status settled on, which may come from the saved state and not from
    // detection.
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
    // With no interface known, wg is asked about all of them, since an empty name would not be a
    // usable argument.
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

namespace {

// Accepts digits alone, so an empty field, a sign or a space is refused before std::stoll sees it.
bool isCount(const std::string &s)
{
    return !s.empty() && s.size() <= 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A 32-byte key in base64 is 43 characters and one "=". The length is tested first, so back() and
// end() - 1 are never reached on an empty text.
bool isPublicKey(const std::string &s)
{
    return s.size() == 44 && s.back() == '=' && std::all_of(s.begin(), s.end() - 1, [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
           });
}

} // namespace

// One bad peer line fails the whole parse, so the caller never gets a list that is silently short.
// A dump with only the interface line, or an empty one, gives an empty array.
Result<nlohmann::ordered_json> parseNodePeers(const std::string &dump)
{
    nlohmann::ordered_json peers = nlohmann::ordered_json::array();
    const auto lines = splitLines(dump);
    // The first line is the interface's own, with its private key: never read further.
    for (size_t i = 1; i < lines.size(); ++i) {
        if (trimSpace(lines[i]).empty()) continue;
        // The columns used are 0 for the key, 4 for the handshake, 5 for received and 6 for sent
        // bytes. Column 1 can hold a preshared key, so new output fields must be picked one by
        // one.
        const std::vector<std::string> fields = splitTabs(lines[i]);
        // Never quote the line: only checked fields leave the helper.
        if (fields.size() != 8 || !isPublicKey(fields[0]) || !isCount(fields[4]) || !isCount(fields[5]) ||
            !isCount(fields[6]))
            return Error("unreadable peer line " + std::to_string(i + 1) + " in wg's dump");
        peers.push_back({{"public_key", fields[0]},
                         {"latest_handshake", std::stoll(fields[4])},
                         {"rx_bytes", std::stoll(fields[5])},
                         {"tx_bytes", std::stoll(fields[6])}});
    }
    return peers;
}

// Runs without a password for the active session, so it reads only the interface sync-node
// brought up, and prints only each peer's key, newest handshake and byte counts.
Status commandNodePeers(Context &ctx, const std::vector<std::string> &args)
{
    FlagSet flags("node-peers");
    flags.addText("vpn-if", "node interface name");
    if (auto err = flags.parse(args, ctx.err)) return err;
    const std::string vpnIf = trimSpace(flags.text("vpn-if"));
    if (vpnIf.empty()) return Error("node-peers requires --vpn-if");
    if (auto err = checkInterfaceFlag("vpn-if", vpnIf)) return err;
    nlohmann::ordered_json report = {{"vpn_if", vpnIf}, {"exists", false}, {"peers", nlohmann::ordered_json::array()}};
    // Another interface gets the same answer as an absent one, "exists" false and no peers, and wg
    // is not run. The reply therefore does not show whether that interface is there.
    if (ctx.state.load(ctx.log).vpnIf != vpnIf) {
        writeJson(ctx.out, report);
        return std::nullopt;
    }
    // The dump contains the private key, so it goes through the unlogged runner, and the error
    // below leaves out wg's own text.
    auto dump = ctx.run.runCommandUnlogged("wg", {"show", vpnIf, "dump"});
    if (!dump.ok()) return Error("wg could not read interface " + quote(vpnIf));
    auto peers = parseNodePeers(dump.value());
    if (!peers.ok()) return peers.error();
    report["exists"] = true;
    report["peers"] = peers.value();
    writeJson(ctx.out, report);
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

// Prefers the saved name and falls back to the one in the status, which may have been detected. A
// name of spaces alone counts as missing.
std::string stateOr(const std::string &fromState, const std::string &fromStatus)
{
    return trimSpace(fromState).empty() ? fromStatus : fromState;
}

} // namespace

// error_reason is that of the whole node, not of NAT alone: with the VPN interface down, nat_valid
// can be true beside "vpn interface is down".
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
    // Rules alone do not pass traffic while the kernel switch is off, so this needs both; the
    // separate keys around it tell which one is lacking.
    j["forwarding_valid"] = s.ipForwardEnabled && s.forwardRulesConfigured;
    j["ip_forward_enabled"] = s.ipForwardEnabled;
    j["route_installed"] = s.routeInstalled;
    j["vpn_if"] = stateOr(state.vpnIf, s.vpnIf);
    j["wan_if"] = stateOr(state.wanIf, s.wanIf);
    writeJson(ctx.out, j);
    return std::nullopt;
}

// Detects afresh without looking at the saved state, so the answer can differ from the wan_if that
// the other commands print. Here a failed detection is an error, not an empty name.
Status commandDetectOutboundInterface(Context &ctx, const std::vector<std::string> &)
{
    auto wan = detectOutboundInterface(ctx);
    if (!wan.ok()) return wan.error();
    writeJson(ctx.out, nlohmann::ordered_json{{"outbound_interface", wan.value()}});
    return std::nullopt;
}

} // namespace tarnvale::helper
