// The client tunnel of a VPN session: up, down and its status.
//
// client-up keeps the checked text it handed to wg-quick in a root-only directory, so that
// client-down takes down exactly what client-up brought up (wg-quick down needs the config to
// undo its routing rules), and never another interface.
#pragma once

#include "context.h"
#include "error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace tarnvale::helper {

struct ClientStatus {
    std::string vpnIf;
    bool exists = false;
    std::int64_t latestHandshake = 0; // Unix seconds of the newest handshake of any peer, 0 when none
    std::int64_t rxBytes = 0;
    std::int64_t txBytes = 0;

    [[nodiscard]] nlohmann::ordered_json toJson() const;
};

// Reads what `wg show <if> dump` prints: the interface line first (skipped, it holds the
// private key), then one line per peer.
Result<ClientStatus> parseWgDump(const std::string &vpnIf, const std::string &dump);

// The DNS servers of a canonical config's [Interface], and the text without its DNS line:
// the helper applies DNS itself, so that a machine without resolvconf still gets a tunnel.
struct SplitDns {
    std::vector<std::string> servers;
    std::string text;
};
SplitDns splitDns(const std::string &canonicalText);

Status commandClientUp(Context &ctx, const std::vector<std::string> &args);
Status commandClientDown(Context &ctx, const std::vector<std::string> &args);
Status commandClientStatus(Context &ctx, const std::vector<std::string> &args);

} // namespace tarnvale::helper
