#pragma once

#include "core/async/clock.h"
#include "core/storage/key_value_store.h"

#include <QHash>
#include <QString>

#include <QList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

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
    // What was counted and not yet written is written now.
    ~TrafficUsageStore();

    // "yyyy-MM" of now, in local time.
    [[nodiscard]] QString currentMonthKey() const;
    // The current month's totals; the first read in a new month starts it from zero.
    [[nodiscard]] TrafficUsageTotals loadMonthlyTotals() const;
    // Session id → totals; anything unreadable counts as none. Writes what is pending first.
    [[nodiscard]] QHash<QString, TrafficUsageTotals> loadSessionTotals();
    // Adds `delta` to the month (a new month starts from zero) and to the session's totals;
    // returns the month's new totals. Only the newest `keptSessions` sessions are kept. The
    // settings file is written at most every `writeInterval` (each write rewrites all of it).
    TrafficUsageTotals addTraffic(const QString &sessionId, TrafficUsageTotals delta);
    // Writes what was counted since the last write.
    void flush();

    static constexpr int keptSessions = 500;
    static constexpr std::chrono::seconds writeInterval{10};

private:
    void write(const QString &sessionId, TrafficUsageTotals delta, const std::shared_ptr<KeyValueStore> &prefs) const;

    std::function<std::shared_ptr<KeyValueStore>()> m_prefs;
    std::shared_ptr<Clock> m_clock;
    // Counted, not written yet: the month it belongs to, its totals, and each session's delta.
    std::optional<QString> m_pendingMonth;
    TrafficUsageTotals m_monthTotals;
    QList<std::pair<QString, TrafficUsageTotals>> m_pendingSessions;
    std::optional<Millis> m_lastWriteAt;
};

} // namespace tarnvale
