#include "features/filesync/services/sync_background_runner.h"

#include "core/api/api_path.h"
#include "core/logging/categories.h"
#include "core/storage/platform_secret_store.h"
#include "features/devices/models/device.h"
#include "features/filesync/providers/filesync_provider.h"
#include "features/filesync/services/cron_matcher.h"
#include "features/filesync/services/schedule_run_lock.h"
#include "core/async/detached.h"

#include <algorithm>

namespace tarnvale {

namespace {

// The local device's name: the host's top folder for this machine's files. Its failure fails
// the check: without the name the files would land at the host folder's top, where a local
// subfolder named like another device would mix with that device's files.
QCoro::Task<QString> resolveDeviceName(std::shared_ptr<ApiClient> api, QString deviceId) {
    const json::Json body = co_await api->get(QStringLiteral("/devices/") + pathSegment(deviceId));
    co_return Device::fromJson(body).deviceName;
}

QCoro::Task<QList<SyncSchedule>> enabledSchedules(std::shared_ptr<ApiClient> api, QString deviceId) {
    json::Json query = {{"device_id", deviceId.toStdString()}};
    const json::Json body = co_await api->get(QStringLiteral("/sync/schedules"), std::move(query));
    QList<SyncSchedule> enabled = json::recordArray<SyncSchedule>(body, "sync schedules");
    enabled.removeIf([](const SyncSchedule &schedule) { return !schedule.enabled; });
    co_return enabled;
}

// How often a run in progress looks whether it is still wanted.
constexpr Millis watchPeriod{15 * 1000};

// Stops a run once the account has signed out or the schedule was deleted. A backend that does
// not answer now changes nothing: the run goes on.
QCoro::Task<> watchRun(std::shared_ptr<SecureStorage> storage, std::shared_ptr<ApiClient> api, QString deviceId,
                       QString scheduleId, std::shared_ptr<CancelToken> cancel, std::shared_ptr<bool> watching) {
    try {
        const std::optional<QString> token = co_await storage->getAccessToken();
        if (!token || token->isEmpty()) {
            qCInfo(lcFileSync) << "signed out: the run of" << scheduleId << "stops";
            cancel->cancel();
        } else {
            json::Json query = {{"device_id", deviceId.toStdString()}};
            const json::Json body = co_await api->get(QStringLiteral("/sync/schedules"), std::move(query));
            const QList<SyncSchedule> all = json::recordArray<SyncSchedule>(body, "sync schedules");
            if (std::none_of(all.cbegin(), all.cend(), [&](const SyncSchedule &s) { return s.id == scheduleId; })) {
                qCInfo(lcFileSync) << "schedule" << scheduleId << "was deleted: its run stops";
                cancel->cancel();
            }
        }
    } catch (const std::exception &error) {
        qCInfo(lcFileSync) << "cannot tell whether the run of" << scheduleId << "is still wanted:" << error.what();
    }
    *watching = false;
}

bool isDue(const SyncSchedule &schedule, const QDateTime &now) {
    const QDateTime base = schedule.lastRunAt.value_or(schedule.createdAt);
    const std::optional<QDateTime> next = CronMatcher::nextFireAfter(schedule.cronExpr, base);
    return next && *next <= now;
}

} // namespace

SyncRunnerDeps SyncRunnerDeps::production() { return production(ApiClientOptions::defaults()); }

SyncRunnerDeps SyncRunnerDeps::production(ApiClientOptions options) {
    SyncRunnerDeps deps;
    const PrefsOpener prefs = [] { return KeyValueStore::processWide(); };
    deps.openStorage = [prefs] { return std::make_shared<SecureStorage>(std::make_shared<KeychainSecretStore>(), prefs); };
    deps.clock = std::make_shared<SystemClock>();
    auto clock = deps.clock;
    deps.makeApiClient = [clock, options](std::shared_ptr<SecureStorage> storage) {
        return std::make_shared<ApiClient>(std::move(storage), clock, options);
    };
    deps.prefs = prefs;
    deps.notifications = std::make_shared<SyncNotificationService>(std::nullopt, prefs);
    deps.scheduler = std::make_shared<NoBackgroundTaskScheduler>();
    return deps;
}

SyncBackgroundRunner::SyncBackgroundRunner(SyncRunnerDeps deps)
    : m_deps(std::make_shared<SyncRunnerDeps>(std::move(deps))) {}

QCoro::Task<> SyncBackgroundRunner::checkAndRunDueSchedules() {
    const auto deps = m_deps;
    const SyncRuntimeState state(deps->prefs, deps->clock);
    const std::shared_ptr<SecureStorage> storage = deps->openStorage();
    // Signed out: nothing runs, and nothing is asked of the backend.
    const std::optional<QString> token = co_await storage->getAccessToken();
    if (!token || token->isEmpty()) {
        co_return;
    }
    const std::optional<QString> deviceId = co_await storage->getLocalDeviceId();
    if (!deviceId || deviceId->isEmpty()) {
        co_return;
    }
    const std::shared_ptr<ApiClient> api = deps->makeApiClient(storage);

    const QList<SyncSchedule> enabled = co_await enabledSchedules(api, *deviceId);
    SyncBackgroundService(state, deps->scheduler).setEnabledScheduleCount(static_cast<int>(enabled.size()));
    if (enabled.isEmpty()) {
        co_return;
    }

    // One "now" for the whole check: a schedule that becomes due while another runs waits for
    // the next check instead of running early.
    const QDateTime now = deps->clock->now();
    SyncEngine engine(api, deps->clock, deps->prefs, deps->engineOptions);
    std::optional<QString> deviceName; // asked once, when something is due
    for (const SyncSchedule &listed : enabled) {
        if (!isDue(listed, now)) {
            continue;
        }
        // Another run of this schedule (a manual one, another check) holds it: that run is this one.
        const std::unique_ptr<ScheduleRunLock> lock = ScheduleRunLock::tryAcquire(listed.id);
        if (!lock) {
            qCInfo(lcFileSync) << "schedule" << listed.id << "is already running";
            continue;
        }
        // A run that ended while this check waited for the list has moved its last run on.
        const QList<SyncSchedule> current = co_await enabledSchedules(api, *deviceId);
        const auto it = std::find_if(current.begin(), current.end(), [&](const SyncSchedule &s) { return s.id == listed.id; });
        if (it == current.end() || !isDue(*it, now)) {
            continue;
        }
        if (!deviceName) {
            deviceName = co_await resolveDeviceName(api, *deviceId);
        }
        const SyncSchedule schedule = *it;
        auto cancel = std::make_shared<CancelToken>();
        auto watching = std::make_shared<bool>(false);
        std::unique_ptr<Timer> watch = deps->clock->periodic(watchPeriod, [storage, api, deviceId, cancel, watching,
                                                                           id = schedule.id] {
            if (!*watching && !cancel->isCancelled()) {
                *watching = true;
                runDetached(watchRun(storage, api, *deviceId, id, cancel, watching), lcFileSync(), "run watch");
            }
        });
        const SyncRunOutcome outcome = co_await engine.run(schedule, *deviceName, {}, cancel);
        watch.reset();
        if (outcome.cancelled) {
            // Signed out, or the schedule is gone: nothing to record or announce for it.
            const std::optional<QString> token = co_await storage->getAccessToken();
            if (!token || token->isEmpty()) {
                co_return;
            }
            continue;
        }
        state.recordLastResult(schedule.id, !outcome.error, FileSyncNotifier::resultLine(outcome),
                               outcome.warning().has_value() || outcome.cancelled);
        if (!outcome.error) {
            state.recordSuccess(schedule.id);
            continue;
        }
        const int failures = state.recordFailure(schedule.id);
        if (state.shouldNotifyFailure(schedule.id, failures)) {
            const QString target = schedule.hostDeviceName.isEmpty() ? schedule.folderName : schedule.hostDeviceName;
            co_await deps->notifications->showFailure(target, *outcome.error, schedule.id);
        }
    }
}

QCoro::Task<bool> SyncBackgroundRunner::handleTask(QString taskName) {
    if (taskName != SyncBackgroundService::taskName && taskName != fetchTaskName) {
        co_return true;
    }
    const auto deps = m_deps;
    const SyncRuntimeState state(deps->prefs, deps->clock);
    std::optional<QString> failure;
    try {
        co_await checkAndRunDueSchedules();
    } catch (const std::exception &) {
        failure = filesync::errorMessage(std::current_exception());
    }
    if (!failure) {
        state.recordSuccess(SyncRuntimeState::workerId);
        co_return true;
    }
    qCWarning(lcFileSync) << "background schedule check failed:" << *failure;
    const int failures = state.recordFailure(SyncRuntimeState::workerId);
    if (state.shouldNotifyFailure(SyncRuntimeState::workerId, failures)) {
        co_await deps->notifications->showFailure(QStringLiteral("your backup device"), *failure,
                                                  SyncRuntimeState::workerId);
    }
    co_return false;
}

void callbackDispatcher(BackgroundTaskScheduler &scheduler, SyncRunnerDeps deps) {
    auto runner = std::make_shared<SyncBackgroundRunner>(std::move(deps));
    scheduler.setTaskHandler([runner](QString taskName) { return runner->handleTask(std::move(taskName)); });
}

} // namespace tarnvale
