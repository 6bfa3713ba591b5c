#pragma once

#include "core/api/api_client.h"
#include "core/async/clock.h"
#include "core/storage/key_value_store.h"
#include "features/filesync/models/sync_records.h"
#include "features/filesync/services/agent_client.h"
#include "features/filesync/services/sync_delta.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace tarnvale {

// What one backup run came to; a null error is success.
struct SyncRunOutcome {
    qint64 bytesTransferred = 0;
    qint64 filesSynced = 0;
    qint64 filesFailed = 0;
    qint64 filesCleared = 0;
    std::optional<QString> error;
    bool cancelled = false; // stopped by the user; `error` says so
    // Below the source folder: files whose upload failed (the error names them; the next run
    // tries them again), items that could not be read and names the agent cannot carry.
    QStringList failedFiles;
    QStringList unreadable;
    QStringList unsendable;
    bool operator==(const SyncRunOutcome &) const = default;
    // What a run that went through still could not back up, for the result line; none when all was.
    [[nodiscard]] std::optional<QString> warning() const;
};

// A failure of the run's own steps; its text form carries the "Exception: " prefix.
class SyncRunError : public std::runtime_error {
public:
    explicit SyncRunError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// The machine's boot clock: which boot, and milliseconds since it, counting suspend. None when
// it cannot be read.
struct BootTime {
    QString bootId;
    qint64 ms = 0;
};
std::optional<BootTime> systemBootTime();

// Everything the engine needs besides the backend: a test can shorten the agent's limits.
struct SyncEngineOptions {
    HttpTimeLimits agentLimits = AgentClient::defaultLimits;
    AgentDeadline agentDeadline;
    int maxUploads = 4;
    // Auto-clear counts only the time this clock saw pass since the last run.
    std::function<std::optional<BootTime>()> bootTime = systemBootTime;
};

// One backup run of a schedule to its sync host (tree, scan, uploads, auto-clear, the job
// record), and the host folder reads of the file browser. Runs may overlap; they share only
// the reachability cache. A run in progress keeps what it uses alive on its own.
class SyncEngine {
public:
    using Progress = std::function<void(const QString &)>;

    SyncEngine(std::shared_ptr<ApiClient> api, std::shared_ptr<Clock> clock, PrefsOpener prefs,
               SyncEngineOptions options = {});
    ~SyncEngine();

    static inline const QString cancelledText = QStringLiteral("Cancelled by the user.");

    // Never throws for the run's own failures: they are in the outcome. A cancelled run stops its
    // transfers at once, starts nothing more, clears nothing and is recorded as failed.
    QCoro::Task<SyncRunOutcome> run(SyncSchedule schedule, QString deviceName, Progress onProgress = {},
                                    std::shared_ptr<CancelToken> cancel = {});

    QCoro::Task<SyncHostInfo> fetchHostInfo(QString hostDeviceId);
    // "lan" when the host is on this machine's own network (the backend sees both at one public
    // address) and its local address answers within 300 ms (cached 30 s), else "online".
    // `localDeviceId` is this machine's device.
    QCoro::Task<QString> detectMode(SyncHostInfo host, QString localDeviceId);
    QCoro::Task<QList<RemoteFileEntry>> fetchFileTree(QString folderId, SyncHostInfo host, QString mode);
    // None on any failure, also for a file larger than `maxBytes`.
    QCoro::Task<std::optional<QByteArray>> fetchFileBytes(QString folderId, SyncHostInfo host, QString mode,
                                                          QString path, qint64 maxBytes = AgentClient::defaultMaxBody);
    // Never replaces a file: when `localPath` is taken, the copy is saved as "name (1).ext" and so
    // on. Returns the path the copy was saved under.
    QCoro::Task<QString> downloadFileTo(QString folderId, SyncHostInfo host, QString mode, QString path,
                                        QString localPath);

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

namespace filesync {
// The text a file sync failure shows the user.
QString errorMessage(std::exception_ptr error);
// The agent's address for a host in a mode ("lan": its local address, else its VPN address).
QUrl agentBaseUrl(const SyncHostInfo &host, const QString &mode);
// The tree reply: the entries in reply order, a repeated path keeping its last entry at the
// place of its first.
QList<RemoteFileEntry> parseTree(const QByteArray &body);
// The n-th alternative of a file name: "report.odt", "report (1).odt", "report (2).odt", ...
QString numberedName(const QString &name, int n);
// Moves `from` to the first free one of `wanted`'s numbered names in its directory, never over an
// existing file, even one that appears meanwhile. Returns the path taken; throws when none is.
QString moveToFreeName(const QString &from, const QString &wanted);
} // namespace filesync

} // namespace tarnvale
