// The two nftables tables the helper owns: source NAT of the clients' traffic on the outbound
// interface, and a forward filter that lets traffic pass only between the WireGuard
// interface and the outbound interface.
#pragma once

#include "context.h"
#include "error.h"

#include <string>

namespace tarnvale::helper {

constexpr const char *kNatTable = "tarnvale_exit_nat";
constexpr const char *kFilterTable = "tarnvale_exit_filter";

// The rule-set text loaded with "nft -f -". Callers pass checked names and range.
std::string buildRuleset(const std::string &vpnIf, const std::string &wanIf,
                         const std::string &clientCidr);

Status applyNFTables(Context &ctx, const std::string &vpnIf, const std::string &wanIf,
                     const std::string &clientCidr);
void deleteNFTables(Context &ctx);
bool validateNAT(Context &ctx, const std::string &wanIf, const std::string &clientCidr);
bool validateForwarding(Context &ctx, const std::string &vpnIf, const std::string &wanIf);

} // namespace tarnvale::helper
