/*
 * Turns the tunnel's running byte counters into figures for one session and passes the same
 * traffic on to the monthly store. start() fixes a baseline, read() fetches a sample and add()
 * takes that sample in; report() has to come before forget(), which drops the sample it prints
 * from. The session figure is the distance from the baseline, while the store receives the
 * distance from the previous sample.
 */
#include "features/vpn/providers/transfer_accounting.h"

#include "core/logging/categories.h"
#include "features/vpn/providers/sessions_history_notifier.h"

#include <algorithm>

namespace tarnvale {

QCoro::Task<> TransferAccounting::start() {
    // This object may be deleted while the counters are read, so members are touched again only
    // after this pointer is checked; the local tunnel copy keeps the service alive through the
    // wait.
    QPointer self(this);
    auto tunnel = m_tunnel;
    forget();
    std::optional<VpnTransferStats> first;
    try {
        first = co_await tunnel->getTransferStats();
    } catch (const std::exception &) {
        first.reset();
    }
    if (!self) {
        co_return;
    }
    m_lastSample = first;
    if (first) {
        m_baseline = *first;
    }
}

QCoro::Task<std::optional<VpnTransferStats>> TransferAccounting::read() {
    auto tunnel = m_tunnel;
    std::optional<VpnTransferStats> sample;
    try {
        sample = co_await tunnel->getTransferStats();
    } catch (const std::exception &) {
        sample.reset();
    }
    co_return sample;
}

TransferFigures TransferAccounting::add(const VpnTransferStats &sample, qint64 shownDownloadBytes, qint64 shownUploadBytes,
                                        const std::optional<QString> &sessionId) {
    // What passed since the last sample; counters that went back (a new interface) start over.
    VpnTransferStats delta = sample;
    // One counter going back restarts both. With 4000 bytes shown and a new download reading of
    // 300, the baseline becomes -4000, so the session stands at 300 + 4000 = 4300 and the store
    // receives 300.
    if (m_lastSample && sample.downloadBytes >= m_lastSample->downloadBytes && sample.uploadBytes >= m_lastSample->uploadBytes) {
        delta.downloadBytes -= m_lastSample->downloadBytes;
        delta.uploadBytes -= m_lastSample->uploadBytes;
    } else if (m_lastSample) {
        // The session's bytes so far stay counted: the new counters come on top.
        m_baseline = VpnTransferStats{-shownDownloadBytes, -shownUploadBytes};
    }
    m_lastSample = sample;
    TransferFigures figures;
    figures.sessionDownloadBytes = std::max<qint64>(0, sample.downloadBytes - m_baseline.downloadBytes);
    figures.sessionUploadBytes = std::max<qint64>(0, sample.uploadBytes - m_baseline.uploadBytes);
    // The month stays empty when nothing moved, when there is no session id or registry, or when
    // the store throws; the session figures are returned regardless.
    if ((delta.downloadBytes > 0 || delta.uploadBytes > 0) && sessionId && m_registry) {
        try {
            figures.month = m_registry->read(trafficUsageStoreProvider)->addTraffic(*sessionId, {delta.downloadBytes, delta.uploadBytes});
        } catch (const std::exception &e) {
            qCInfo(lcVpn) << "recording traffic failed:" << e.what();
        }
    }
    return figures;
}

void TransferAccounting::report(const ConnectResponse &session) const {
    // Only a tunnel with counters has totals to hand on; the simulated one has none.
    if (m_lastSample) {
        qCInfo(lcVpn).noquote() << "[Tarnvale] session " + session.sessionId + " transferred"
                                << m_lastSample->downloadBytes - m_baseline.downloadBytes << "down,"
                                << m_lastSample->uploadBytes - m_baseline.uploadBytes << "up";
    }
}

void TransferAccounting::forget() {
    m_lastSample.reset();
    m_baseline = VpnTransferStats{};
}

std::optional<TrafficUsageTotals> TransferAccounting::monthlyTotals() const {
    if (!m_registry) {
        return std::nullopt;
    }
    return m_registry->read(trafficUsageStoreProvider)->loadMonthlyTotals();
}

} // namespace tarnvale
