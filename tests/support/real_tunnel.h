#pragma once

#include "features/devices/providers/exit_node_runtime_controller.h"
#include "services/vpn/linux_wireguard_service.h"
#include "services/vpn/vpn_service_provider.h"
#include "support/auth_scope.h"
#include "support/counting_node_runtime.h"

#include <chrono>
#include <functional>

namespace tarnvale::testing {

// This machine as a device of the scope's account, under its own stored key.
inline devbackend::DeviceRecord registerThisMachine(AuthScope &scope, const std::string &name = "This Laptop") {
    devbackend::DeviceRecord record;
    record.ownerId = scope.ownerId();
    record.platform = "linux";
    record.deviceName = name;
    record.publicKey = await(scope.store.storage->getOrCreateLocalDeviceIdentity()).publicKey.toStdString();
    record = scope.server.backend().devices().add(record);
    await(scope.store.storage->saveLocalDevice(QString::fromStdString(record.id), QString::fromStdString(record.publicKey)));
    return record;
}

// The real Linux tunnel (the helper in `helperDirectory`, run directly as root) in place of the
// simulated one; this machine is only a client.
inline void useRealTunnel(AuthScope &scope, const QString &helperDirectory, const QString &dataDirectory) {
    LinuxWireGuardService::Options options;
    options.runner = std::make_shared<ProcessProgramRunner>();
    options.helperDirectory = helperDirectory;
    options.dataDirectory = dataDirectory;
    options.clock = scope.clock;
    auto storage = scope.store.storage;
    options.identity = [storage]() { return storage->getOrCreateLocalDeviceIdentity(); };
    options.unavailableReason = [helperDirectory] { return wireGuardUnavailableReason(helperDirectory); };
    scope.registry.overrideValue(vpnServiceProvider,
                                 std::static_pointer_cast<VpnPlatformService>(std::make_shared<LinuxWireGuardService>(options)));
    scope.registry.overrideValue(exitNodeRuntimeServiceProvider,
                                 std::static_pointer_cast<ExitNodeRuntimeService>(std::make_shared<CountingNodeRuntime>()));
}

// Real programs run while virtual time moves on at about their pace, `pace` per 10 ms: until
// `condition` holds (true), or `virtualLimit` of virtual or `realLimit` of real time passed.
inline bool runAlongside(VirtualClock &clock, const std::function<bool()> &condition, Millis virtualLimit, Millis pace,
                         std::chrono::seconds realLimit) {
    const Millis end = clock.monotonic() + virtualLimit;
    const auto realDeadline = std::chrono::steady_clock::now() + realLimit;
    while (!condition()) {
        if (clock.monotonic() >= end || std::chrono::steady_clock::now() > realDeadline) {
            return false;
        }
        spin(10);
        if (!condition()) {
            clock.advance(pace);
        }
    }
    return true;
}

} // namespace tarnvale::testing
