/*
 * Keeps the state behind the file sync screens and runs the backend calls and manual syncs that
 * change it. An operation copies m_state, changes the copy and hands it to setState, which signals
 * only a real difference. The coroutines can outlive the notifier, so they take arguments by
 * value, hold the api client or engine in a local shared_ptr, and test a QPointer after a wait
 * before touching members. They copy m_state again after the wait, since other operations may have
 * changed it meanwhile. Loading, creating, toggling or deleting schedules also updates the
 * background registration.
 */
#include "features/filesync/providers/filesync_provider.h"

#include "core/api/api_client_provider.h"
#include "core/api/api_path.h"
#include "core/async/clock_provider.h"
#include "core/json/reader.h"
#include "core/logging/categories.h"
#include "core/state/account_session.h"
#include "features/filesync/services/schedule_run_lock.h"
#include "features/filesync/services/sync_background_service.h"
#include "features/filesync/services/sync_runtime_state.h"

#include <QPointer>

#include <functional>

namespace tarnvale {

// Gives an object rather than null, because users such as SyncScheduleLoop::start call straight
// through the pointer.
const state::Provider<BackgroundTaskScheduler> backgroundSchedulerProvider(
    "backgroundSchedulerProvider", [](state::Ref &) { return std::make_shared<NoBackgroundTaskScheduler>(); });

const state::Provider<FileSyncNotifier> fileSyncProvider("fileSyncProvider", [](state::Ref &ref) {
    // The value is dropped because only the dependency on the account session matters: folders and
    // schedules of one session must not linger in a notifier that serves the next.
    ref.watch(accountSessionProvider);
    auto notifier = std::make_shared<FileSyncNotifier>(ref.watch(apiClientProvider), ref.read(clockProvider),
                                                       [] { return KeyValueStore::processWide(); });
    // Without this the notifier keeps its default NoBackgroundTaskScheduler, and enabled schedules
    // would not reach the scheduler the app put in.
    notifier->setBackgroundScheduler(ref.read(backgroundSchedulerProvider));
    return notifier;
});

namespace {

// Runs one backend request whose answer is not needed; the user-readable failure, or none.
QCoro::Task<std::optional<QString>> failureOf(std::function<QCoro::Task<json::Json>()> request) {
    try {
        co_await request();
    } catch (...) {
        // std::current_exception() refers to the failure only inside the handler, so the text is
        // made here. Catching everything lets callers such as deleteFolder and toggleSchedule
        // handle a failure as a value, without a try of their own.
        co_return filesync::errorMessage(std::current_exception());
    }
    co_return std::nullopt;
}

} // namespace

// The engine is built from the members, not the parameters, which have been moved from by then.
// This relies on m_api, m_clock and m_prefs being declared before m_engine in the class, since
// members are initialised in declaration order.
FileSyncNotifier::FileSyncNotifier(std::shared_ptr<ApiClient> api, std::shared_ptr<Clock> clock, PrefsOpener prefs,
                                   SyncEngineOptions engineOptions)
    : m_api(std::move(api)), m_clock(std::move(clock)), m_prefs(std::move(prefs)),
      m_engine(std::make_shared<SyncEngine>(m_api, m_clock, m_prefs, engineOptions)) {}

FileSyncNotifier::~FileSyncNotifier() = default;

void FileSyncNotifier::setState(FileSyncState state) {
    // Equal states end here, so repeated progress texts or reloads that bring nothing new do not
    // make the screens redraw.
    if (state == m_state) {
        return;
    }
    // Stored before the signal, so that a directly connected slot calling state() already sees the
    // new values.
    m_state = std::move(state);
    emit stateChanged();
}

// Replaces the error text alone; lists and flags stay as they are. An operation that also has to
// clear isLoading therefore builds its own state instead of calling this.
void FileSyncNotifier::setError(const QString &message) {
    FileSyncState next = m_state;
    next.error = message;
    setState(next);
}

// Tells the background service how many of the given schedules are enabled. Callers pass the list
// they have just put into the state, so the count matches what the screens show.
void FileSyncNotifier::updateBackgroundRegistration(const QList<SyncSchedule> &schedules) const {
    try {
        // With three schedules of which one is disabled this gives 2. An empty list gives 0, which
        // is passed on as well, so the service also hears when the last enabled schedule is gone.
        const auto enabled = std::count_if(schedules.begin(), schedules.end(), [](const SyncSchedule &s) { return s.enabled; });
        SyncBackgroundService(SyncRuntimeState(m_prefs, m_clock), m_scheduler).setEnabledScheduleCount(static_cast<int>(enabled));
    } catch (const std::exception &e) {
        // Only logged: the backend change has already succeeded, and an exception leaving here
        // would make loadSchedules or createSchedule report it as failed.
        qCWarning(lcFileSync) << "background registration not updated:" << e.what();
    }
}

// Fetches the schedules of one source device and replaces the list. On failure the old list stays
// and the error is set; both ways out clear isLoading.
QCoro::Task<> FileSyncNotifier::loadSchedules(QString deviceId) {
    QPointer self(this);
    auto api = m_api;
    FileSyncState loading = m_state;
    loading.isLoading = true;
    // The old error goes at the start, so that a message seen after loading belongs to this
    // attempt or a later operation.
    loading.error.reset();
    setState(loading);
    try {
        json::Json query = {{"device_id", deviceId.toStdString()}};
        const json::Json body = co_await api->get(QStringLiteral("/sync/schedules"), std::move(query));
        // Parsed in full before the state is touched, so a malformed reply ends in the handler
        // below with the old schedules still in place.
        QList<SyncSchedule> schedules = json::recordArray<SyncSchedule>(body, "sync schedules");
        if (!self) {
            co_return;
        }
        // Taken afresh rather than from `loading`, which is a snapshot from before the request;
        // reusing it would undo whatever changed during the wait, such as the progress of a sync.
        FileSyncState next = m_state;
        next.schedules = schedules;
        next.isLoading = false;
        setState(next);
        updateBackgroundRegistration(schedules);
    } catch (...) {
        if (!self) {
            co_return;
        }
        FileSyncState next = m_state;
        next.isLoading = false;
        next.error = filesync::errorMessage(std::current_exception());
        setState(next);
    }
}

// Runs on its own and as the last step of runSync. A failure is logged without setting `error`, so
// it cannot replace the result the user is reading.
QCoro::Task<> FileSyncNotifier::loadRecentJobs(QString deviceId) {
    QPointer self(this);
    auto api = m_api;
    try {
        json::Json query = {{"device_id", deviceId.toStdString()}, {"limit", 20}};
        const json::Json body = co_await api->get(QStringLiteral("/sync/jobs"), std::move(query));
        QList<SyncJob> jobs = json::recordArray<SyncJob>(body, "sync jobs");
        if (self) {
            FileSyncState next = m_state;
            next.recentJobs = jobs;
            setState(next);
        }
    } catch (const std::exception &e) {
        qCInfo(lcFileSync) << "recent sync jobs not loaded:" << e.what();
    }
}

QCoro::Task<> FileSyncNotifier::loadSharedHosts() {
    QPointer self(this);
    auto api = m_api;
    // Declared outside the try so that it is still empty when the request or the parsing fails;
    // that empty list is then what replaces the old hosts.
    QList<SharedHost> hosts;
    try {
        const json::Json body = co_await api->get(QStringLiteral("/sync/shared-hosts"));
        hosts = json::recordArray<SharedHost>(body, "shared sync hosts");
    } catch (const std::exception &e) {
        qCInfo(lcFileSync) << "shared sync hosts not loaded:" << e.what();
    }
    if (self) {
        FileSyncState next = m_state;
        next.sharedHosts = hosts;
        setState(next);
    }
}

QCoro::Task<> FileSyncNotifier::loadHostFolders(QString deviceId) {
    QPointer self(this);
    auto api = m_api;
    FileSyncState loading = m_state;
    loading.isLoading = true;
    loading.error.reset();
    setState(loading);
    // Remembers the edit count before the request. If it is 3 here and addFolder raises it to 4
    // during the wait, the fetched list may lack the new folder, so it is dropped below and the
    // local list stays.
    const quint64 editsBefore = m_hostFolderEdits;
    std::optional<QList<SyncFolder>> folders;
    std::optional<QString> error;
    try {
        const QString path = apiPath(QStringLiteral("/sync/folders/{}"), {deviceId});
        const json::Json body = co_await api->get(path);
        folders = json::recordArray<SyncFolder>(body, "sync folders");
    } catch (...) {
        // Kept in a local so that success and failure share the code below, with one lifetime
        // check and one state change that also clears isLoading.
        error = filesync::errorMessage(std::current_exception());
    }
    if (!self) {
        co_return;
    }
    FileSyncState next = m_state;
    next.isLoading = false;
    if (folders) {
        if (m_hostFolderEdits == editsBefore) {
            next.hostFolders = *folders;
        }
    } else {
        next.error = error;
    }
    setState(next);
}

// Posts the folder and appends the record from the server's reply, which carries the id that
// deleteFolder needs later. The caller gets the folder even when the notifier is gone by then; a
// failed request or unreadable reply gives none.
QCoro::Task<std::optional<SyncFolder>> FileSyncNotifier::addFolder(QString deviceId, QString displayName, QString path) {
    QPointer self(this);
    auto api = m_api;
    try {
        json::OrderedJson body = {{"display_name", displayName.toStdString()}, {"path", path.toStdString()}};
        const QString at = apiPath(QStringLiteral("/sync/folders/{}"), {deviceId});
        const json::Json reply = co_await api->post(at, std::move(body));
        const SyncFolder folder = SyncFolder::fromJson(reply);
        if (self) {
            FileSyncState next = m_state;
            next.hostFolders.append(folder);
            // Makes a loadHostFolders that is still waiting discard its list, which may have been
            // read before this folder existed.
            ++m_hostFolderEdits;
            setState(next);
        }
        co_return folder;
    } catch (...) {
        if (self) {
            setError(filesync::errorMessage(std::current_exception()));
        }
    }
    co_return std::nullopt;
}

// Same path pattern as addFolder, but filled with the folder's id instead of the device's. The
// entry leaves the local list only after the backend has agreed, so a failed delete leaves it
// visible.
QCoro::Task<bool> FileSyncNotifier::deleteFolder(QString folderId) {
    QPointer self(this);
    auto api = m_api;
    // Captures copies of the client and the id instead of `this`, so the request does not depend
    // on the notifier staying alive.
    const std::function<QCoro::Task<json::Json>()> request = [api, folderId] {
        return api->remove(apiPath(QStringLiteral("/sync/folders/{}"), {folderId}));
    };
    const std::optional<QString> error = co_await failureOf(request);
    if (!self) {
        // The result still tells how the backend call went, although there is no state left to
        // update.
        co_return !error;
    }
    FileSyncState next = m_state;
    if (error) {
        next.error = error;
    } else {
        next.hostFolders.removeIf([&](const SyncFolder &folder) { return folder.id == folderId; });
        // Counted only on success: a failed delete leaves the backend list as it was, so a fetch
        // in progress is still good to use.
        ++m_hostFolderEdits;
    }
    setState(next);
    co_return !error;
}

// Success leaves the state alone and is told by the return value; a failure also sets `error`.
QCoro::Task<bool> FileSyncNotifier::registerHost(QString deviceId, QString agentToken, int agentPort) {
    QPointer self(this);
    auto api = m_api;
    try {
        json::OrderedJson body = {{"device_id", deviceId.toStdString()},
                                  {"agent_token", agentToken.toStdString()},
                                  {"agent_port", agentPort}};
        co_await api->post(QStringLiteral("/sync/host/register"), std::move(body));
        co_return true;
    } catch (...) {
        if (self) {
            setError(filesync::errorMessage(std::current_exception()));
        }
    }
    co_return false;
}

// Needs no QPointer, as it never touches the state. A failure is logged and gives none, without an
// error text on screen.
QCoro::Task<std::optional<SyncHostInfo>> FileSyncNotifier::getHostInfo(QString deviceId) {
    auto engine = m_engine;
    try {
        co_return co_await engine->fetchHostInfo(deviceId);
    } catch (const std::exception &e) {
        qCInfo(lcFileSync) << "no sync host record:" << e.what();
    }
    co_return std::nullopt;
}

// Gives back the value that was set, or none on failure. It is not a success flag: a successful
// call to stop sharing returns an optional holding false, so callers must test has_value() first.
QCoro::Task<std::optional<bool>> FileSyncNotifier::setHostShared(QString deviceId, bool shared) {
    QPointer self(this);
    auto api = m_api;
    const std::function<QCoro::Task<json::Json>()> request = [api, deviceId, shared] {
        return api->patch(apiPath(QStringLiteral("/sync/host/{}"), {deviceId}), json::OrderedJson{{"is_shared", shared}});
    };
    const std::optional<QString> error = co_await failureOf(request);
    if (self) {
        FileSyncState next = m_state;
        if (error) {
            next.error = error;
        } else {
            next.hostIsShared = shared;
        }
        setState(next);
    }
    co_return error ? std::nullopt : std::optional(shared);
}

// Puts an already known value into the state without a request, unlike setHostShared.
void FileSyncNotifier::applyHostShared(bool shared) {
    FileSyncState next = m_state;
    next.hostIsShared = shared;
    setState(next);
}

QCoro::Task<std::optional<SyncSchedule>> FileSyncNotifier::createSchedule(QString sourceDeviceId, QString folderId,
                                                                          QString phonePath, QString displayName,
                                                                          QString cronExpr, bool autoClearEnabled,
                                                                          int autoClearAfterDays) {
    QPointer self(this);
    auto api = m_api;
    try {
        json::OrderedJson body = {{"source_device_id", sourceDeviceId.toStdString()},
                                  {"folder_id", folderId.toStdString()},
                                  {"phone_path", phonePath.toStdString()},
                                  {"display_name", displayName.toStdString()},
                                  {"cron_expr", cronExpr.toStdString()},
                                  {"auto_clear_enabled", autoClearEnabled},
                                  {"auto_clear_after_days", autoClearAfterDays}};
        const json::Json reply = co_await api->post(QStringLiteral("/sync/schedules"), std::move(body));
        const SyncSchedule schedule = SyncSchedule::fromJson(reply);
        if (self) {
            FileSyncState next = m_state;
            // New schedules go to the front of the list, while addFolder appends.
            next.schedules.prepend(schedule);
            setState(next);
            updateBackgroundRegistration(next.schedules);
        }
        co_return schedule;
    } catch (...) {
        if (self) {
            setError(filesync::errorMessage(std::current_exception()));
        }
    }
    co_return std::nullopt;
}

// Changes the local copy only after the backend has accepted it, so on failure the list keeps the
// old setting. An id no longer in the list changes nothing here, yet the call still returns true.
QCoro::Task<bool> FileSyncNotifier::toggleSchedule(QString scheduleId, bool enabled) {
    QPointer self(this);
    auto api = m_api;
    const std::function<QCoro::Task<json::Json>()> request = [api, scheduleId, enabled] {
        return api->put(apiPath(QStringLiteral("/sync/schedules/{}"), {scheduleId}), json::OrderedJson{{"enabled", enabled}});
    };
    const std::optional<QString> error = co_await failureOf(request);
    if (!self) {
        co_return !error;
    }
    if (error) {
        setError(*error);
        co_return false;
    }
    FileSyncState next = m_state;
    for (SyncSchedule &schedule : next.schedules) {
        if (schedule.id == scheduleId) {
            schedule.enabled = enabled;
        }
    }
    setState(next);
    updateBackgroundRegistration(next.schedules);
    co_return true;
}

// On success the schedule leaves three places: the list, the runtime state stored on this machine,
// and the count behind the background registration. On failure all three stay.
QCoro::Task<bool> FileSyncNotifier::deleteSchedule(QString scheduleId) {
    QPointer self(this);
    auto api = m_api;
    const std::function<QCoro::Task<json::Json>()> request = [api, scheduleId] {
        return api->remove(apiPath(QStringLiteral("/sync/schedules/{}"), {scheduleId}));
    };
    const std::optional<QString> error = co_await failureOf(request);
    if (!self) {
        co_return !error;
    }
    if (error) {
        setError(*error);
        co_return false;
    }
    FileSyncState next = m_state;
    next.schedules.removeIf([&](const SyncSchedule &schedule) { return schedule.id == scheduleId; });
    setState(next);
    SyncRuntimeState(m_prefs, m_clock).removeSchedule(scheduleId);
    // Counts the shortened list, so deleting the only enabled schedule passes 0.
    updateBackgroundRegistration(next.schedules);
    co_return true;
}

void FileSyncNotifier::setBackgroundScheduler(std::shared_ptr<BackgroundTaskScheduler> scheduler) {
    m_scheduler = std::move(scheduler);
    if (m_scheduler) {
        // The scheduler is shared and may call back after this notifier is gone, hence the
        // QPointer.
        m_scheduler->onUnavailable([self = QPointer(this)] {
            if (self) {
                // Emitted directly because m_state itself has not changed and setState would
                // swallow the signal; what differs is what backgroundScheduler() reports.
                emit self->stateChanged();
            }
        });
    }
}

// Cancelling is tested first, so a cancelled run that also carries an error reads as cancelled.
// With 3 files synced and 2 cleared the line is "Synced 3 file(s) — " and the size, then " ·
// Cleared 2 old file(s) from device", then the warning if there is one.
QString FileSyncNotifier::resultLine(const SyncRunOutcome &outcome) {
    if (outcome.cancelled) {
        return QStringLiteral("Sync cancelled — %1 file(s) synced before it stopped").arg(outcome.filesSynced);
    }
    if (outcome.error) {
        const std::optional<QString> warning = outcome.warning();
        return QStringLiteral("Sync failed: ") + *outcome.error + (warning ? QStringLiteral(" · ") + *warning : QString());
    }
    QString line = QStringLiteral("Synced %1 file(s) — %2").arg(outcome.filesSynced).arg(filesync::sizeText(outcome.bytesTransferred));
    if (outcome.filesCleared > 0) {
        line += QStringLiteral(" · Cleared %1 old file(s) from device").arg(outcome.filesCleared);
    }
    if (const std::optional<QString> warning = outcome.warning()) {
        line += QStringLiteral(" · ") + *warning;
    }
    return line;
}

// A store that cannot be read counts as no result, so a screen can call this while drawing without
// handling exceptions.
std::optional<SyncLastResult> FileSyncNotifier::lastResult(const QString &scheduleId) const {
    try {
        return SyncRuntimeState(m_prefs, m_clock).lastResult(scheduleId);
    } catch (const std::exception &e) {
        qCInfo(lcFileSync) << "no last result:" << e.what();
    }
    return std::nullopt;
}

// Runs one schedule now: takes its lock, marks the state as syncing, lets the engine work, stores
// the result line, then updates the state and reloads the jobs. Nothing is awaited before
// isSyncing is set, so a second call on the same thread cannot slip in between the check and the
// flag.
QCoro::Task<> FileSyncNotifier::runSync(SyncSchedule schedule, QString deviceName) {
    if (m_state.isSyncing) {
        co_return;
    }
    // No lock means the schedule is already being run elsewhere. The state then gets the message
    // but isSyncing stays false, as no run started here.
    std::shared_ptr<ScheduleRunLock> lock = ScheduleRunLock::tryAcquire(schedule.id);
    if (!lock) {
        FileSyncState busy = m_state;
        busy.syncProgressMessage = QStringLiteral("Sync failed: ") + alreadyRunningText;
        busy.error = alreadyRunningText;
        setState(busy);
        co_return;
    }
    QPointer self(this);
    auto engine = m_engine;
    // Prefs and clock are copied because the result is recorded even if the notifier has gone by
    // the end of the run, when m_prefs and m_clock no longer exist.
    const PrefsOpener prefs = m_prefs;
    const std::shared_ptr<Clock> clock = m_clock;
    FileSyncState starting = m_state;
    starting.isSyncing = true;
    starting.activeSyncScheduleId = schedule.id;
    starting.syncProgressMessage = QStringLiteral("Connecting to %1…").arg(schedule.hostDeviceName);
    starting.error.reset();
    setState(starting);

    // Called by the engine during the run. It changes only the message on a fresh copy of the
    // state, so lists loaded meanwhile are kept.
    const SyncEngine::Progress progress = [self](const QString &text) {
        if (self) {
            FileSyncState next = self->m_state;
            next.syncProgressMessage = text;
            self->setState(next);
        }
    };
    auto cancel = std::make_shared<CancelToken>();
    // Shared with cancelSync, which has no other way to reach the run.
    m_runCancel = cancel;
    const SyncRunOutcome outcome = co_await engine->run(schedule, deviceName, progress, cancel);
    // Released here instead of at the end of the coroutine, so the job reload below does not keep
    // the schedule locked.
    lock.reset();
    try {
        // Uses only locals and comes before the lifetime check, so lastResult can find the outcome
        // after the screens were closed.
        SyncRuntimeState(prefs, clock).recordLastResult(schedule.id, !outcome.error, resultLine(outcome),
                                                        outcome.warning().has_value());
    } catch (const std::exception &e) {
        qCWarning(lcFileSync) << "last result not kept:" << e.what();
    }
    if (!self) {
        co_return;
    }
    // The run is over, so a later cancelSync finds no token and does nothing.
    m_runCancel.reset();
    FileSyncState next = m_state;
    const QDateTime now = m_clock->now().toLocalTime();
    for (SyncSchedule &listed : next.schedules) {
        if (listed.id == schedule.id) {
            // Set after failed and cancelled runs too: it is the time of the last attempt. The
            // next loadSchedules replaces it with the backend's value.
            listed.lastRunAt = now;
        }
    }
    next.isSyncing = false;
    next.syncProgressMessage = resultLine(outcome);
    next.syncResultWarns = outcome.cancelled || outcome.warning().has_value();
    next.activeSyncScheduleId.reset();
    // A cancel is the user's own choice, so it shows in the result line and as a warning, not as
    // an error.
    if (outcome.error && !outcome.cancelled) {
        next.error = outcome.error;
    }
    setState(next);
    co_await loadRecentJobs(schedule.sourceDeviceId);
}

// Only signals the token. isSyncing stays true until the engine returns and runSync finishes the
// state.
void FileSyncNotifier::cancelSync() {
    if (m_runCancel) {
        m_runCancel->cancel();
    }
}

// Clears the texts only; isSyncing is untouched, so a run in progress goes on and its next
// progress text shows again.
void FileSyncNotifier::clearSyncProgress() {
    FileSyncState next = m_state;
    next.syncProgressMessage.reset();
    next.error.reset();
    setState(next);
}

// Unlike the loaders above, this and the three calls below catch nothing: an engine failure
// reaches the caller as an exception and `error` stays unset. The local engine pointer keeps the
// engine alive if the notifier goes during the wait.
QCoro::Task<QList<RemoteFileEntry>> FileSyncNotifier::fetchFileTree(QString folderId, SyncHostInfo host, QString mode) {
    auto engine = m_engine;
    co_return co_await engine->fetchFileTree(folderId, host, mode);
}

QCoro::Task<QString> FileSyncNotifier::detectMode(SyncHostInfo host, QString localDeviceId) {
    auto engine = m_engine;
    co_return co_await engine->detectMode(std::move(host), std::move(localDeviceId));
}

QCoro::Task<std::optional<QByteArray>> FileSyncNotifier::fetchFileBytes(QString folderId, SyncHostInfo host, QString mode,
                                                                         QString path, qint64 maxBytes) {
    auto engine = m_engine;
    co_return co_await engine->fetchFileBytes(folderId, host, mode, path, maxBytes);
}

QCoro::Task<QString> FileSyncNotifier::downloadFileTo(QString folderId, SyncHostInfo host, QString mode, QString path,
                                                      QString localPath) {
    auto engine = m_engine;
    co_return co_await engine->downloadFileTo(folderId, host, mode, path, localPath);
}

} // namespace tarnvale
