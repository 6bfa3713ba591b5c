/*
 * Builds a signed-in client whose tunnel and node runtime are fakes placed in the registry. The
 * constructor registers two devices of the same owner on the scope's backend, and
 * connectToServer() starts a connect from one to the other. The tunnel waits on the scope's own
 * clock, so a test that needs such a wait to pass has to advance that clock, as runUntil() does
 * while it polls.
 */
#pragma once

#include "core/async/clock.h"
#include "features/devices/providers/exit_node_runtime_controller.h"
#include "features/vpn/providers/connection_notifier.h"
#include "features/vpn/providers/nodes_notifier.h"
#include "services/vpn/vpn_service_provider.h"
#include "support/auth_scope.h"
#include "support/counting_node_runtime.h"

namespace tarnvale::testing {

// A tunnel that comes up at once; its disconnect can be made to hang (virtual time).
struct InstantTunnel : VpnPlatformService {
    std::shared_ptr<Clock> clock;
    VpnStatus status = VpnStatus::disconnected;
    bool hangOnDisconnect = false;
    int disconnects = 0;

    explicit InstantTunnel(std::shared_ptr<Clock> c) : clock(std::move(c)) {}
    QCoro::Task<> initialize() override { co_return; }
    QCoro::Task<bool> requestPermissionsIfNeeded() override { co_return true; }
    QCoro::Task<> applyConfig(json::OrderedJson) override { co_return; }
    QCoro::Task<> connect() override {
        status = VpnStatus::connected;
        co_return;
    }
    QCoro::Task<bool> waitForHandshake(std::chrono::milliseconds) override { co_return true; }
    QCoro::Task<VpnStatus> getStatus() override { co_return status; }
    QCoro::Task<std::optional<VpnTransferStats>> getTransferStats() override { co_return std::nullopt; }
    QCoro::Task<> disconnect() override {
        // Counted before the wait, so a hanging disconnect already shows here while `status` keeps
        // its old value.
        ++disconnects;
        if (hangOnDisconnect) {
            auto c = clock;
            // An hour outlasts a default runUntil(): 20000 ms of real time at about 5 ms a pass is
            // some 4000 passes, or 80 s of virtual time.
            co_await c->sleep(std::chrono::hours(1));
        }
        status = VpnStatus::disconnected;
    }
};

// A signed-in scope with this machine registered, a node "Home Server" to connect to, an
// instant tunnel and a node runtime that only counts.
struct DesktopScope : AuthScope {
    // `clock` comes from the base class, which is built before this initializer runs.
    std::shared_ptr<InstantTunnel> tunnel = std::make_shared<InstantTunnel>(clock);
    std::shared_ptr<CountingNodeRuntime> runtime = std::make_shared<CountingNodeRuntime>();
    devbackend::DeviceRecord mine;
    devbackend::DeviceRecord target;

    explicit DesktopScope(std::shared_ptr<PlatformSecretStore> secrets = std::make_shared<InMemorySecretStore>())
        : AuthScope(std::move(secrets)) {
        registry.overrideValue(vpnServiceProvider, std::static_pointer_cast<VpnPlatformService>(tunnel));
        registry.overrideValue(exitNodeRuntimeServiceProvider, std::static_pointer_cast<ExitNodeRuntimeService>(runtime));
        devbackend::DeviceRecord record;
        record.ownerId = ownerId();
        record.platform = "linux";
        record.deviceName = "Home Server";
        record.publicKey = devbackend::DeviceStore::randomPublicKey();
        record.publicIpv4 = "198.51.100.24";
        record.alwaysOnline = true;
        target = server.backend().devices().add(record);
        // The record is reused for this machine: owner, platform and `alwaysOnline` are not set
        // again, while name, key and address are replaced.
        record.deviceName = "This Laptop";
        // The key comes from this scope's storage, so the backend's record matches the identity
        // stored locally.
        record.publicKey = await(store.storage->getOrCreateLocalDeviceIdentity()).publicKey.toStdString();
        record.publicIpv4.reset();
        mine = server.backend().devices().add(record);
        // Has to follow add(), whose returned record supplies the id.
        await(store.storage->saveLocalDevice(QString::fromStdString(mine.id), QString::fromStdString(mine.publicKey)));
    }

    ConnectionNotifier &connection() { return *registry.read(connectionProvider); }
    VpnConnectionStatus status() { return connection().state().status; }
    // Connects to the home server as the node picker does, and waits until connected.
    bool connectToServer() {
        // The connect is started without awaiting it, because await() would only process events
        // and not move the clock.
        runDetachedConnect();
        return runUntil([&] { return status() == VpnConnectionStatus::connected; });
    }
    void runDetachedConnect() {
        QCoro::connect(connection().connect(QStringLiteral("peer"), QStringLiteral("auto"), QString::fromStdString(mine.id),
                                            QString::fromStdString(target.id), QStringLiteral("device")),
                       &registry, [] {});
    }
    // Lets real I/O land and moves virtual time on in small steps until `condition` holds.
    bool runUntil(const std::function<bool()> &condition, Millis step = std::chrono::milliseconds(20), int maxMs = 20000) {
        // A condition that already holds moves no time. Otherwise each pass advances one step and
        // looks again; `maxMs` limits real time, not virtual time.
        return spinUntil([&] {
            if (condition()) {
                return true;
            }
            clock->advance(step);
            return condition();
        }, maxMs);
    }
};

} // namespace tarnvale::testing
