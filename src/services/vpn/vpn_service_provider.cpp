/*
 * Chooses the tunnel behind VpnPlatformService from the simulated flag and wires up what it needs.
 * Both kinds take the same clock; the real one also gets a program runner, two directories and
 * callbacks for the key and the availability check.
 */
#include "services/vpn/vpn_service_provider.h"

#include "core/async/clock_provider.h"
#include "core/storage/app_paths.h"
#include "core/storage/secure_storage_provider.h"
#include "services/vpn/linux_wireguard_service.h"
#include "services/vpn/stub_vpn_service.h"


namespace tarnvale {

const state::Provider<TunnelChoice> tunnelChoiceProvider("tunnelChoiceProvider",
                                                         [](state::Ref &) { return std::make_shared<TunnelChoice>(); });

const state::Provider<VpnPlatformService> vpnServiceProvider(
    "vpnServiceProvider", [](state::Ref &ref) -> std::shared_ptr<VpnPlatformService> {
        std::shared_ptr<Clock> clock = ref.watch(clockProvider);
        if (ref.watch(tunnelChoiceProvider)->simulated) {
            // Leaves before storage and paths are asked for, so a simulated tunnel needs neither.
            return std::make_shared<StubVpnService>(clock);
        }
        std::shared_ptr<SecureStorage> storage = ref.watch(secureStorageProvider);
        LinuxWireGuardService::Options options;
        options.runner = std::make_shared<ProcessProgramRunner>();
        const std::shared_ptr<AppPaths> paths = ref.watch(appPathsProvider);
        options.helperDirectory = paths->helperDirectory;
        options.dataDirectory = paths->dataDirectory;
        options.clock = clock;
        // The captured pointer keeps the storage alive as long as the callback; the key is fetched
        // only when it is called.
        options.identity = [storage]() { return storage->getOrCreateLocalDeviceIdentity(); };
        // Captures a copy, since options itself is moved away below.
        options.unavailableReason = [directory = options.helperDirectory] { return wireGuardUnavailableReason(directory); };
        return std::make_shared<LinuxWireGuardService>(std::move(options));
    });

} // namespace tarnvale
