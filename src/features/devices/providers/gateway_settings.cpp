/*
 * Defines the provider whose factory builds the notifier with LAN gateway mode off.
 */
#include "features/devices/providers/gateway_settings.h"

namespace tarnvale {

const state::Provider<GatewaySettingsNotifier> gatewaySettingsProvider(
    "gatewaySettingsProvider", [](state::Ref &) { return std::make_shared<GatewaySettingsNotifier>(); });

} // namespace tarnvale
