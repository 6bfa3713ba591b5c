// The client tunnel of a VPN session: up, down and its status.
//
// client-up keeps the checked text it handed to wg-quick in a root-only directory, so that
// client-down takes down exactly what client-up brought up (wg-quick down needs the config to
// undo its routing rules), and never another interface. Beside it, it records who brought the
// tunnel up and the interface's index: client-down and client-status need no password, so
// they act only for that user, and only on that very interface (not a later one of the name).
#pragma once

#include "context.h"
#include "error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace tarnvale::helper {

// The client tunnel's firewall mark, written into the copy wg-quick reads; wg-quick takes a
// full tunnel's routing table from it. Left to itself wg-quick would take the first empty
// table from 51820 on, and 51820 is the table of the node's breakout routing: the node's flush
// would drop the client's default route, and the client's down the node's rule. This value
// lies below that range.
constexpr unsigned kClientFwMark = 0x7476; // table 29814

// The user the helper acts for: PKEXEC_UID under pkexec, else SUDO_UID under sudo, else the
// real user id. A value that is not a user id is an error, not a fallback.
Result<unsigned> callerUidFrom(const char *pkexecUid, const char *sudoUid, unsigned realUid);
Result<unsigned> callerUidFromEnvironment();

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
