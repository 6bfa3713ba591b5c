#pragma once

#include "core/api/api_client.h"
#include "core/async/clock.h"
#include "core/storage/secure_storage.h"
#include "features/filesync/services/sync_background_service.h"
#include "features/filesync/services/sync_engine.h"
#include "features/filesync/services/sync_notification_service.h"

#include <functional>
#include <memory>

namespace tarnvale {

// What a background check builds for itself: it runs without the app's screens and holders.
struct SyncRunnerDeps {
    std::function<std::shared_ptr<SecureStorage>()> openStorage;
    std::function<std::shared_ptr<ApiClient>(std::shared_ptr<SecureStorage>)> makeApiClient;
    std::shared_ptr<Clock> clock;
    PrefsOpener prefs;
    std::shared_ptr<SyncNotificationService> notifications;
    std::shared_ptr<BackgroundTaskScheduler> scheduler;
    SyncEngineOptions engineOptions;

    // The keychain, the per-user store, the build's backend (or `options`) and the real clock.
    static SyncRunnerDeps production();
    static SyncRunnerDeps production(ApiClientOptions options);
};

// Runs every enabled schedule of this device whose next cron minute after its last run (or
// its creation) has passed, one after another, and announces repeated failures. A schedule
// that another run holds (ScheduleRunLock) is left to it; signed out, nothing runs.
class SyncBackgroundRunner {
public:
    static inline const QString fetchTaskName = QStringLiteral("iOSPerformFetch");

    explicit SyncBackgroundRunner(SyncRunnerDeps deps);

    // A failure of the whole check (storage, backend) propagates; a failed run never does.
    QCoro::Task<> checkAndRunDueSchedules();
    // The periodic task: true unless the whole check failed.
    QCoro::Task<bool> handleTask(QString taskName);

private:
    std::shared_ptr<SyncRunnerDeps> m_deps;
};

// The entry point the platform's task scheduler starts: installs the runner's task handler.
void callbackDispatcher(BackgroundTaskScheduler &scheduler, SyncRunnerDeps deps = SyncRunnerDeps::production());

} // namespace tarnvale
