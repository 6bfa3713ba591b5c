#pragma once

#include "core/api/api_client.h"
#include "core/async/clock.h"
#include "core/state/registry.h"
#include "core/storage/key_value_store.h"
#include "features/filesync/models/sync_records.h"
#include "features/filesync/services/sync_background_service.h"
#include "features/filesync/services/sync_engine.h"
#include "features/filesync/services/sync_runtime_state.h"

#include <QObject>

#include <memory>
#include <optional>

namespace tarnvale {

// What the file sync screens show.
struct FileSyncState {
    QList<SyncFolder> hostFolders; // of the host being set up
    QList<SyncSchedule> schedules; // of the current source device
    QList<SyncJob> recentJobs;
    QList<SharedHost> sharedHosts;
    bool hostIsShared = false;
    bool isLoading = false;
    bool isSyncing = false;                     // a manual run is in progress
    std::optional<QString> syncProgressMessage; // the running sync's progress, then its result line
    std::optional<QString> activeSyncScheduleId;
    std::optional<QString> error; // the last user-readable error
    bool syncResultWarns = false; // the result line tells of a cancel or of files not backed up
    bool operator==(const FileSyncState &) const = default;
};

// The file sync catalogue for the screens: host registration and sharing, host folders,
// schedules, recent jobs, shared hosts, and the manual run on an engine of its own. Every
// operation replaces the state wholesale.
class FileSyncNotifier : public QObject {
    Q_OBJECT
public:
    FileSyncNotifier(std::shared_ptr<ApiClient> api, std::shared_ptr<Clock> clock, PrefsOpener prefs,
                     SyncEngineOptions engineOptions = {});
    ~FileSyncNotifier() override;

    [[nodiscard]] const FileSyncState &state() const { return m_state; }
    // Where the periodic schedule check is registered (none by default).
    // The screen hears when the scheduler turns out not to run tasks after all.
    void setBackgroundScheduler(std::shared_ptr<BackgroundTaskScheduler> scheduler);
    [[nodiscard]] const std::shared_ptr<BackgroundTaskScheduler> &backgroundScheduler() const { return m_scheduler; }
    // How the last run of a schedule on this machine ended, whichever process ran it.
    [[nodiscard]] std::optional<SyncLastResult> lastResult(const QString &scheduleId) const;

    // Operations that report failures store the text in `error` and give their failure value.
    QCoro::Task<> loadSchedules(QString deviceId);
    QCoro::Task<> loadRecentJobs(QString deviceId);       // failures keep the old jobs
    QCoro::Task<> loadSharedHosts();                      // failures empty the list
    QCoro::Task<> loadHostFolders(QString deviceId);
    QCoro::Task<std::optional<SyncFolder>> addFolder(QString deviceId, QString displayName, QString path);
    QCoro::Task<bool> deleteFolder(QString folderId);
    QCoro::Task<bool> registerHost(QString deviceId, QString agentToken, int agentPort);
    QCoro::Task<std::optional<SyncHostInfo>> getHostInfo(QString deviceId); // none on any failure
    QCoro::Task<std::optional<bool>> setHostShared(QString deviceId, bool shared);
    void applyHostShared(bool shared);
    QCoro::Task<std::optional<SyncSchedule>> createSchedule(QString sourceDeviceId, QString folderId, QString phonePath,
                                                            QString displayName, QString cronExpr, bool autoClearEnabled,
                                                            int autoClearAfterDays);
    QCoro::Task<bool> toggleSchedule(QString scheduleId, bool enabled);
    QCoro::Task<bool> deleteSchedule(QString scheduleId);
    // One run at a time: a call while one runs is ignored, and a schedule that a background
    // check is running is not started a second time (the result line says so).
    QCoro::Task<> runSync(SyncSchedule schedule, QString deviceName);
    // Stops the manual run in progress, if any.
    void cancelSync();
    void clearSyncProgress();

    QCoro::Task<QList<RemoteFileEntry>> fetchFileTree(QString folderId, SyncHostInfo host, QString mode);
    QCoro::Task<QString> detectMode(SyncHostInfo host, QString localDeviceId);
    QCoro::Task<std::optional<QByteArray>> fetchFileBytes(QString folderId, SyncHostInfo host, QString mode, QString path,
                                                          qint64 maxBytes = AgentClient::defaultMaxBody);
    // The path the copy was saved under (never over an existing file).
    QCoro::Task<QString> downloadFileTo(QString folderId, SyncHostInfo host, QString mode, QString path,
                                        QString localPath);

    static inline const QString alreadyRunningText = QStringLiteral("This backup is already running in the background.");

    // The result line of a finished run.
    static QString resultLine(const SyncRunOutcome &outcome);

signals:
    void stateChanged();

private:
    void setState(FileSyncState state);
    void setError(const QString &message);
    void updateBackgroundRegistration(const QList<SyncSchedule> &schedules) const;

    std::shared_ptr<ApiClient> m_api;
    std::shared_ptr<Clock> m_clock;
    PrefsOpener m_prefs;
    std::shared_ptr<SyncEngine> m_engine;
    std::shared_ptr<CancelToken> m_runCancel; // of the manual run in progress
    std::shared_ptr<BackgroundTaskScheduler> m_scheduler = std::make_shared<NoBackgroundTaskScheduler>();
    FileSyncState m_state;
    // Adds and deletes of host folders so far: a list fetched across one is older than ours.
    quint64 m_hostFolderEdits = 0;
};

extern const state::Provider<FileSyncNotifier> fileSyncProvider;
// The platform's background task scheduler: none unless the app puts one in.
extern const state::Provider<BackgroundTaskScheduler> backgroundSchedulerProvider;

} // namespace tarnvale
