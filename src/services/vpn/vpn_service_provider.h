#pragma once

#include "core/state/registry.h"
#include "services/vpn/vpn_platform_service.h"

namespace tarnvale {

// Which tunnel runs. The simulated one carries no traffic: a developer option for the demo and
// the tests, never a fallback.
struct TunnelChoice {
    bool simulated = false;
};
extern const state::Provider<TunnelChoice> tunnelChoiceProvider;

// This platform's tunnel: real WireGuard through the root helper, or the simulated one.
extern const state::Provider<VpnPlatformService> vpnServiceProvider;

} // namespace tarnvale
