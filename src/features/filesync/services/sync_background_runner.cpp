#include "features/filesync/services/sync_background_runner.h"

#include "core/api/api_path.h"
#include "core/logging/categories.h"
#include "core/storage/platform_secret_store.h"
#include "features/devices/models/device.h"
#include "features/filesync/services/cron_matcher.h"

namespace tarnvale {

namespace {

// The local device's name for the host's top folder; any failure gives none.
QCoro::Task<QString> resolveDeviceName(std::shared_ptr<ApiClient> api, QString deviceId) {
    QString name;
    try {
        const json::Json body = co_await api->get(QStringLiteral("/devices/") + pathSegment(deviceId));
        name = Device::fromJson(body).deviceName;
    } catch (const std::exception &error) {
        qCInfo(lcFileSync) << "background check without a device name:" << error.what();
    }
    co_return name;
}

} // namespace

SyncRunnerDeps SyncRunnerDeps::production() {
    SyncRunnerDeps deps;
    const PrefsOpener prefs = [] { return KeyValueStore::processWide(); };
    deps.openStorage = [prefs] { return std::make_shared<SecureStorage>(std::make_shared<KeychainSecretStore>(), prefs); };
    deps.clock = std::make_shared<SystemClock>();
    auto clock = deps.clock;
    deps.makeApiClient = [clock](std::shared_ptr<SecureStorage> storage) {
        return std::make_shared<ApiClient>(std::move(storage), clock, ApiClientOptions::defaults());
    };
    deps.prefs = prefs;
    deps.notifications = std::make_shared<SyncNotificationService>();
    deps.scheduler = std::make_shared<NoBackgroundTaskScheduler>();
    return deps;
}

SyncBackgroundRunner::SyncBackgroundRunner(SyncRunnerDeps deps)
    : m_deps(std::make_shared<SyncRunnerDeps>(std::move(deps))) {}

QCoro::Task<> SyncBackgroundRunner::checkAndRunDueSchedules() {
    const auto deps = m_deps;
    const SyncRuntimeState state(deps->prefs, deps->clock);
    const std::shared_ptr<SecureStorage> storage = deps->openStorage();
    const std::optional<QString> deviceId = co_await storage->getLocalDeviceId();
    if (!deviceId || deviceId->isEmpty()) {
        co_return;
    }
    const std::shared_ptr<ApiClient> api = deps->makeApiClient(storage);
    const QString deviceName = co_await resolveDeviceName(api, *deviceId);

    json::Json query = {{"device_id", deviceId->toStdString()}};
    const json::Json body = co_await api->get(QStringLiteral("/sync/schedules"), std::move(query));
    const QList<SyncSchedule> schedules = json::recordArray<SyncSchedule>(body, "sync schedules");
    QList<SyncSchedule> enabled;
    for (const SyncSchedule &schedule : schedules) {
        if (schedule.enabled) {
            enabled.append(schedule);
        }
    }
    SyncBackgroundService(state, deps->scheduler).setEnabledScheduleCount(static_cast<int>(enabled.size()));
    if (enabled.isEmpty()) {
        co_return;
    }

    const QDateTime now = deps->clock->now();
    SyncEngine engine(api, deps->clock, deps->prefs, deps->engineOptions);
    for (const SyncSchedule &schedule : enabled) {
        const QDateTime base = schedule.lastRunAt.value_or(schedule.createdAt);
        const std::optional<QDateTime> next = CronMatcher::nextFireAfter(schedule.cronExpr, base);
        if (!next || now < *next) {
            continue;
        }
        const SyncRunOutcome outcome = co_await engine.run(schedule, deviceName);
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
