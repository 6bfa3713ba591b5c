#pragma once

#include "core/async/clock.h"
#include "services/vpn/vpn_platform_service.h"

#include <memory>

namespace tarnvale {

// The Linux tunnel: keeps a status and logs, brings no interface up (this machine's real
// WireGuard work is the node runtime). A connect takes 1.5 s on the clock and always shakes hands.
class StubVpnService : public VpnPlatformService, public std::enable_shared_from_this<StubVpnService> {
public:
    static constexpr std::chrono::milliseconds simulatedConnect{1500};

    explicit StubVpnService(std::shared_ptr<Clock> clock);

    QCoro::Task<> initialize() override;
    QCoro::Task<bool> requestPermissionsIfNeeded() override;
    QCoro::Task<> applyConfig(json::OrderedJson config) override;
    QCoro::Task<> connect() override;
    QCoro::Task<bool> waitForHandshake(std::chrono::milliseconds timeout) override;
    QCoro::Task<VpnStatus> getStatus() override;
    QCoro::Task<std::optional<VpnTransferStats>> getTransferStats() override;
    QCoro::Task<> disconnect() override;

    [[nodiscard]] VpnStatus status() const { return m_status; }

private:
    std::shared_ptr<Clock> m_clock;
    VpnStatus m_status = VpnStatus::disconnected;
};

} // namespace tarnvale
