#pragma once

#include "core/state/registry.h"
#include "services/vpn/vpn_platform_service.h"

namespace tarnvale {

// This platform's tunnel: the Linux stub.
extern const state::Provider<VpnPlatformService> vpnServiceProvider;

} // namespace tarnvale
