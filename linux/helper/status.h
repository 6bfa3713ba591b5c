// Health of the exit-node set-up, and the raw outputs a person needs to see why it is not.
#pragma once

#include "context.h"
#include "error.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tarnvale::helper {

struct ExitNodeStatus {
    bool enabled = false;
    bool healthy = false;
    bool preferLocalExitBreakout = false;
    bool ipForwardEnabled = false;
    bool vpnInterfaceDetected = false;
    bool vpnInterfaceUp = false;
    bool wanInterfaceDetected = false;
    bool wanInterfaceUp = false;
    bool natConfigured = false;
    bool forwardRulesConfigured = false;
    bool routeInstalled = false;
    bool clientCidrMatched = false;
    bool breakoutRoutingConfigured = false;
    std::string vpnIf;
    std::string wanIf;
    std::string clientCidr;
    std::string physicalIp;
    std::string breakoutGateway;
    std::string breakoutSource;
    std::string errorReason;

    [[nodiscard]] nlohmann::ordered_json toJson() const;
};

struct Diagnostics {
    ExitNodeStatus status;
    std::string sysctlIpForward;
    std::string detectedVpnIf;
    std::string detectedWanIf;
    std::string natRuleset;
    std::string filterRuleset;
    std::string routes;
    std::string latestHandshakes;
    std::string transfer;

    [[nodiscard]] nlohmann::ordered_json toJson() const;
};

Result<ExitNodeStatus> getExitNodeStatus(Context &ctx);
// The same, for `state` instead of the state file's content.
Result<ExitNodeStatus> getExitNodeStatus(Context &ctx, const ExitNodeState &state);
Result<Diagnostics> collectDiagnostics(Context &ctx);

// The peers of `wg show <if> dump` (the interface line skipped): public_key, latest_handshake
// (Unix seconds, 0 for none), rx_bytes and tx_bytes of each.
Result<nlohmann::ordered_json> parseNodePeers(const std::string &dump);

Status commandStatus(Context &ctx, const std::vector<std::string> &args);
// The node interface's peers, for the app's device page (no password for the active session).
Status commandNodePeers(Context &ctx, const std::vector<std::string> &args);
Status commandDiagnostics(Context &ctx, const std::vector<std::string> &args);
Status commandValidateNat(Context &ctx, const std::vector<std::string> &args);
Status commandValidateForwarding(Context &ctx, const std::vector<std::string> &args);
Status commandDetectOutboundInterface(Context &ctx, const std::vector<std::string> &args);

} // namespace tarnvale::helper
