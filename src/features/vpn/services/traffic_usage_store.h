#pragma once

#include "core/async/clock.h"
#include "core/storage/key_value_store.h"

#include <QHash>
#include <QString>

#include <functional>
#include <memory>

namespace tarnvale {

struct TrafficUsageTotals {
    qint64 downloadBytes = 0;
    qint64 uploadBytes = 0;
    bool operator==(const TrafficUsageTotals &) const = default;
};

// This machine's traffic of the current month and per session, in the key/value store, fed by
// the tunnel's counters.
class TrafficUsageStore {
public:
    static inline const QString monthKey = QStringLiteral("traffic_usage_month");
    static inline const QString monthDownloadKey = QStringLiteral("traffic_usage_month_download_bytes");
    static inline const QString monthUploadKey = QStringLiteral("traffic_usage_month_upload_bytes");
    static inline const QString sessionsKey = QStringLiteral("traffic_usage_sessions_v1");

    TrafficUsageStore(std::function<std::shared_ptr<KeyValueStore>()> prefs, std::shared_ptr<Clock> clock);

    // "yyyy-MM" of now, in local time.
    [[nodiscard]] QString currentMonthKey() const;
    // The current month's totals; the first read in a new month starts it from zero.
    [[nodiscard]] TrafficUsageTotals loadMonthlyTotals() const;
    // Session id → totals; anything unreadable counts as none.
    [[nodiscard]] QHash<QString, TrafficUsageTotals> loadSessionTotals() const;
    // Adds `delta` to the month (a new month starts from zero) and to the session's totals;
    // returns the month's new totals. Only the newest `keptSessions` sessions are kept.
    TrafficUsageTotals addTraffic(const QString &sessionId, TrafficUsageTotals delta);

    static constexpr int keptSessions = 500;

private:
    std::function<std::shared_ptr<KeyValueStore>()> m_prefs;
    std::shared_ptr<Clock> m_clock;
};

} // namespace tarnvale
