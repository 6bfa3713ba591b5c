#pragma once

#include "core/json/reader.h"

#include <QString>

#include <chrono>
#include <optional>

#include <qcoro/qcorotask.h>

namespace tarnvale {

enum class VpnStatus { disconnected, connecting, connected };

// "VpnStatus.<name>", as log lines show it.
QString vpnStatusText(VpnStatus status);

// Transfer counters of a tunnel that has them.
struct VpnTransferStats {
    qint64 downloadBytes = 0;
    qint64 uploadBytes = 0;
};

// The client side of a VPN session on this platform. The connection logic uses only this, in
// the order listed, so a real tunnel can replace the Linux stub without touching it.
class VpnPlatformService {
public:
    virtual ~VpnPlatformService() = default;
    virtual QCoro::Task<> initialize() = 0;
    // False when the user refused.
    virtual QCoro::Task<bool> requestPermissionsIfNeeded() = 0;
    // The session's tunnel configuration; private_key_ref "local" means this machine's own
    // device key.
    virtual QCoro::Task<> applyConfig(json::OrderedJson config) = 0;
    // Returns when the tunnel is up.
    virtual QCoro::Task<> connect() = 0;
    virtual QCoro::Task<bool> waitForHandshake(std::chrono::milliseconds timeout) = 0;
    virtual QCoro::Task<VpnStatus> getStatus() = 0;
    virtual QCoro::Task<std::optional<VpnTransferStats>> getTransferStats() = 0;
    virtual QCoro::Task<> disconnect() = 0;
    // At start, with no connection wanted: takes down a tunnel of ours that outlived its session
    // (a crash, a failed teardown). Nothing to do for tunnels that cannot outlive the app.
    virtual QCoro::Task<> removeLeftovers() { co_return; }
};

} // namespace tarnvale
