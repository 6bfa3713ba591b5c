#pragma once

#include "core/async/clock.h"
#include "core/storage/key_value_store.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tarnvale {

// Exactly which local file an upload sent: auto-clear deletes a file only while it is still
// this one (a rewrite, a rename over it or a time change moves the change time or the inode).
struct SentFile {
    qint64 size = 0;
    qint64 mtimeMs = 0;
    qint64 inode = 0;
    qint64 changedNs = 0; // status change time, nanoseconds since the epoch
    bool operator==(const SentFile &) const = default;
};

// Where the wall clock and the machine's boot clock stood together at the end of a run.
struct ClockMark {
    qint64 wallMs = 0;
    QString bootId;
    qint64 bootMs = 0; // since boot, counting suspend
    bool operator==(const ClockMark &) const = default;
};

// What the last scans of a schedule saw, for the next incremental scan, and what this machine
// sent, by host key.
struct SyncScanState {
    std::optional<qint64> lastSuccessfulScanMs;
    std::optional<qint64> lastFullScanMs;
    QHash<QString, qint64> directoryMtimes; // full directory path → mtime in ms
    QHash<QString, SentFile> sentFiles;
    QStringList retryFiles; // full paths whose upload failed: the next run looks at them again
    std::optional<ClockMark> clockMark;
    bool operator==(const SyncScanState &) const = default;
};

// How the last run of a schedule ended, on this machine, for the file sync screen.
struct SyncLastResult {
    QDateTime at; // UTC
    bool success = false;
    QString text; // the run's result line
    bool warning = false; // the run went through but could not back up everything
    bool operator==(const SyncLastResult &) const = default;
};

// The per-user records file sync keeps between runs: each schedule's scan state in a file of its
// own beside the key/value store (written once per run, read by the run that needs it), and in
// the store the small ones: consecutive failures, when a failure was last announced, the last
// result.
class SyncRuntimeState {
public:
    static inline const QString workerId = QStringLiteral("__worker__");
    static constexpr Millis noticeInterval{24LL * 3600 * 1000};

    SyncRuntimeState(std::function<std::shared_ptr<KeyValueStore>()> prefs, std::shared_ptr<Clock> clock);

    // Anything unreadable is the empty state (the next run scans fully).
    [[nodiscard]] SyncScanState loadScanState(const QString &scheduleId) const;
    void saveScanState(const QString &scheduleId, const QHash<QString, qint64> &directoryMtimes,
                       std::optional<qint64> lastFullScanMs, qint64 lastSuccessfulScanMs,
                       const QStringList &retryFiles = {}, const std::optional<ClockMark> &clockMark = {}) const;
    // What a run that went through keeps of its scan.
    struct ScanPart {
        QHash<QString, qint64> directoryMtimes;
        std::optional<qint64> lastFullScanMs;
        qint64 lastSuccessfulScanMs = 0;
        QStringList retryFiles;
        std::optional<ClockMark> clockMark;
    };
    // Everything a run keeps, in one write of the schedule's own file: the scan (when the run
    // went through) and the changes to what was sent (merged into the stored records).
    void saveRun(const QString &scheduleId, const std::optional<ScanPart> &scan, const QHash<QString, SentFile> &sent,
                 const QStringList &forgotten) const;
    // Merges one run's changes into the stored sent records and keeps the rest of the state:
    // saved after every run, failed or not, since a failed run's uploads did reach the host.
    void updateSentFiles(const QString &scheduleId, const QHash<QString, SentFile> &sent,
                         const QStringList &forgotten) const;
    // The new count of consecutive failures.
    int recordFailure(const QString &id) const;
    void recordSuccess(const QString &id) const;
    // Never for the first failure; from the second on, at most once a day.
    bool shouldNotifyFailure(const QString &id, int consecutiveFailures) const;
    // Any process that runs a schedule records it; unreadable records read as none.
    void recordLastResult(const QString &scheduleId, bool success, const QString &text, bool warning = false) const;
    [[nodiscard]] std::optional<SyncLastResult> lastResult(const QString &scheduleId) const;
    void removeSchedule(const QString &scheduleId) const;
    void setHasEnabledSchedules(bool any) const;
    [[nodiscard]] bool hasEnabledSchedules() const;

private:
    std::function<std::shared_ptr<KeyValueStore>()> m_prefs;
    std::shared_ptr<Clock> m_clock;
};

// Whether the app may read the user's files: on Linux it reads them with the user's own rights.
class StoragePermissionService {
public:
    QCoro::Task<bool> hasAccess() const { co_return true; }
    QCoro::Task<bool> requestAccess() const { co_return true; }
    QCoro::Task<bool> isPermanentlyDenied() const { co_return false; }
};

// The texts of a failure notice: one stable, replaceable notice per schedule.
struct SyncFailureNotice {
    QString title;
    QString body;
    int id = 0; // non-negative 31-bit, from the schedule id
    QString payload;

    static SyncFailureNotice of(const QString &targetName, const QString &message, const QString &scheduleId);
};

} // namespace tarnvale
