// Reading interfaces and routes from ip and wg, and breakout routing: a policy rule that
// sends the clients' traffic through a table of its own whose default route uses the
// physical uplink, even when another VPN holds the host's default route.
#pragma once

#include "context.h"
#include "error.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarnvale::helper {

constexpr int kBreakoutTable = 51820;
constexpr int kBreakoutRulePref = 11000;

struct DefaultRoute {
    std::string interface;
    std::string gateway;
    std::string source;
    std::uint32_t metric = 0; // unsigned 32-bit, as the kernel keeps it

    bool operator==(const DefaultRoute &) const = default;
};

std::vector<DefaultRoute> parseDefaultRoutes(const std::string &text);

struct RouteChoice {
    DefaultRoute route;
    bool found = false;
};
RouteChoice selectPhysicalDefaultRoute(const std::vector<DefaultRoute> &routes,
                                       const std::string &vpnIf);

bool isTunnelLikeInterface(const std::string &name, const std::string &vpnIf);

// The last path element without its extension.
std::string deriveTunnelName(const std::string &path);

Result<std::string> detectOutboundInterface(Context &ctx);
Result<DefaultRoute> detectPhysicalDefaultRoute(Context &ctx, const std::string &vpnIf,
                                                const std::string &preferredIf);
Result<std::string> detectVPNInterface(Context &ctx, const std::string &preferred);
bool interfaceIsUp(Context &ctx, const std::string &name);

enum class LinkKind { Absent, WireGuard, Other };
// A WireGuard interface is one of the kernel's kind, or a tun device that wg lists (a
// userspace implementation's). An answer from ip that cannot be read counts as Other.
LinkKind linkKind(Context &ctx, const std::string &name);

Status enableBreakoutRouting(Context &ctx, const std::string &clientCidr,
                             const DefaultRoute &route);
// Removes exactly the rule and route enableBreakoutRouting installed for this client range and
// uplink. Table 51820 is also wg-quick's default for full-tunnel interfaces of other programs:
// nothing else in it is touched.
void disableBreakoutRouting(Context &ctx, const std::string &clientCidr, const std::string &wanIf);
bool validateBreakoutRouting(Context &ctx, const std::string &wanIf, const std::string &clientCidr);
bool routeInstalled(Context &ctx, const std::string &clientCidr, const std::string &vpnIf);

} // namespace tarnvale::helper
