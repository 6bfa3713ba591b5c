#pragma once

#include "core/state/registry.h"
#include "features/vpn/models/session_api.h"
#include "features/vpn/services/traffic_usage_store.h"
#include "services/vpn/vpn_platform_service.h"

#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>

namespace tarnvale {

// What a session's traffic comes to after a sample: its own bytes, and the month's totals when
// the sample added to them.
struct TransferFigures {
    qint64 sessionDownloadBytes = 0;
    qint64 sessionUploadBytes = 0;
    std::optional<TrafficUsageTotals> month;
};

// Counts a session's traffic from the tunnel's transfer counters and adds it to the month's
// totals in the usage store. A tunnel without counters (the simulated one) leaves every figure
// as it is.
class TransferAccounting : public QObject {
public:
    TransferAccounting(std::shared_ptr<VpnPlatformService> tunnel, QPointer<state::Registry> registry)
        : m_tunnel(std::move(tunnel)), m_registry(std::move(registry)) {}

    // A new session: its count starts from the counters now.
    QCoro::Task<> start();
    // Reads the counters; none when the tunnel has none or they cannot be read.
    QCoro::Task<std::optional<VpnTransferStats>> read();
    // Takes in a reading: the session's figures, given the bytes the session shows so far, and
    // the month's totals after the traffic since the last reading went to `sessionId`'s entry.
    TransferFigures add(const VpnTransferStats &sample, qint64 shownDownloadBytes, qint64 shownUploadBytes,
                        const std::optional<QString> &sessionId);
    // Hands the session's totals on (to the log) when there was a reading.
    void report(const ConnectResponse &session) const;
    // The session is over: the next one starts from nothing.
    void forget();
    // The month's totals as stored; none without a registry.
    [[nodiscard]] std::optional<TrafficUsageTotals> monthlyTotals() const;

private:
    std::shared_ptr<VpnPlatformService> m_tunnel;
    QPointer<state::Registry> m_registry;
    std::optional<VpnTransferStats> m_lastSample;
    VpnTransferStats m_baseline;
};

} // namespace tarnvale
