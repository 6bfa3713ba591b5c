#include "services/vpn/vpn_service_provider.h"

#include "core/async/clock_provider.h"
#include "services/vpn/stub_vpn_service.h"

namespace tarnvale {

const state::Provider<VpnPlatformService> vpnServiceProvider(
    "vpnServiceProvider", [](state::Ref &ref) -> std::shared_ptr<VpnPlatformService> {
        return std::make_shared<StubVpnService>(ref.watch(clockProvider));
    });

} // namespace tarnvale
