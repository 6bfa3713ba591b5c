/*
 * Turns the shared sync state into cards, job rows and short texts for a screen, and passes the
 * user's commands back to the notifier. State changes arrive in syncStateChanged(), which shows
 * the result of a finished run and then announces new data; the lists are computed from the
 * notifier's state on each read. Loading waits for the local device and starts by itself once.
 * Commands run as coroutines that hold the notifier and check that the view model still exists
 * before using it after a wait.
 */
#include "features/filesync/screens/file_sync_view_model.h"

#include "core/async/clock_provider.h"
#include "core/async/detached.h"
#include "core/logging/categories.h"
#include "features/filesync/services/cron_matcher.h"
#include "features/filesync/services/sync_runtime_state.h"

#include <QLocale>
#include <QPointer>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

namespace tarnvale {

FileSyncViewModel::FileSyncViewModel(QObject *parent) : FileSyncViewBase(parent) {}

FileSyncViewModel::FileSyncViewModel(state::Registry &registry, Notices *notices, QObject *parent)
    : FileSyncViewBase(registry, notices, parent) {}

bool FileSyncViewModel::loading() const {
    const auto holder = notifier();
    return holder && holder->state().isLoading;
}

bool FileSyncViewModel::syncing() const {
    const auto holder = notifier();
    return holder && holder->state().isSyncing;
}

// Falls back to a general text while the run has not set a message.
QString FileSyncViewModel::progressText() const {
    const auto holder = notifier();
    return holder ? holder->state().syncProgressMessage.value_or(QStringLiteral("Syncing…")) : QString();
}

QVariantList FileSyncViewModel::schedules() const {
    QVariantList cards;
    const auto holder = notifier();
    if (!holder) {
        return cards;
    }
    const FileSyncState &state = holder->state();
    // All cards of one pass share this time. The clock comes from the registry when there is one,
    // otherwise from the system.
    const QDateTime now = registry() ? registry()->read(clockProvider)->now() : QDateTime::currentDateTimeUtc();
    for (const SyncSchedule &schedule : state.schedules) {
        const std::optional<SyncLastResult> last = holder->lastResult(schedule.id);
        cards.append(QVariantMap{{QStringLiteral("id"), schedule.id},
                                 {QStringLiteral("name"), schedule.displayName},
                                 {QStringLiteral("route"), schedule.phonePath + QStringLiteral("  →  ") + schedule.hostDeviceName},
                                 {QStringLiteral("label"), schedule.scheduleLabel()},
                                 {QStringLiteral("enabled"), schedule.enabled},
                                 {QStringLiteral("running"), state.activeSyncScheduleId == schedule.id},
                                 {QStringLiteral("nextRun"), nextRunText(schedule, now, nextFire(schedule))},
                                 {QStringLiteral("lastResult"), last ? lastResultText(*last) : QString()},
                                 {QStringLiteral("lastFailed"), last && !last->success},
                                 {QStringLiteral("lastWarned"), last && last->warning}});
    }
    return cards;
}

QString FileSyncViewModel::timeText(const QDateTime &instant) {
    return QLocale().toString(instant.toLocalTime(), QStringLiteral("ddd MMM d, h:mm AP"));
}

// The next time follows from the cron expression and the last run, or the creation time if it has
// not run yet. Both are in the key, so an edited expression or a new run misses the cache by
// itself and no entry has to be invalidated. "No time matches" is cached as well.
std::optional<QDateTime> FileSyncViewModel::nextFire(const SyncSchedule &schedule) const {
    const QDateTime base = schedule.lastRunAt.value_or(schedule.createdAt);
    const QString key = schedule.cronExpr + u'\n' + QString::number(base.toMSecsSinceEpoch());
    if (const auto it = m_nextFires.constFind(key); it != m_nextFires.constEnd()) {
        return *it;
    }
    // Keys of earlier runs are left behind, so the table is emptied once it has grown past the
    // limit: it reaches 257 entries, and the next miss clears it before inserting.
    if (m_nextFires.size() > 256) {
        m_nextFires.clear();
    }
    const std::optional<QDateTime> next = CronMatcher::nextFireAfter(schedule.cronExpr, base);
    m_nextFires.insert(key, next);
    return next;
}

// The two optionals of known mean different things: an empty outer one says the caller has not
// computed the time, so it is computed here; an empty inner one says it was computed and the
// schedule never fires.
QString FileSyncViewModel::nextRunText(const SyncSchedule &schedule, const QDateTime &now,
                                       std::optional<std::optional<QDateTime>> known) {
    if (!schedule.enabled) {
        return QStringLiteral("Paused");
    }
    const std::optional<QDateTime> next =
        known ? *known : CronMatcher::nextFireAfter(schedule.cronExpr, schedule.lastRunAt.value_or(schedule.createdAt));
    if (!next) {
        return QStringLiteral("Never runs: no time matches \"%1\"").arg(schedule.cronExpr);
    }
    // A missed run starts at the next check.
    return QStringLiteral("Next run: ") + (*next <= now ? QStringLiteral("due now") : timeText(*next));
}

QString FileSyncViewModel::lastResultText(const SyncLastResult &result) {
    // Both values go into one arg() call, so a "%1" or "%2" inside the result text is left as it
    // is.
    return QStringLiteral("Last run %1: %2").arg(timeText(result.at), result.text);
}

QString FileSyncViewModel::backgroundNote() const {
    const auto holder = notifier();
    if (!holder) {
        return {};
    }
    // An empty note means that no reason is known; load() announces changes again once the
    // scheduler has been asked.
    const std::optional<QString> reason = holder->backgroundScheduler()->unavailableReason();
    return reason ? QStringLiteral("Schedules run only while the app runs: ") + *reason : QString();
}

// A job with 12 files synced, 3 cleared and mode "lan" reads "12 synced", its bytes label, "3
// cleared" and "lan", joined by dots. The last two parts are left out when nothing was cleared or
// no mode is recorded.
QString FileSyncViewModel::jobSubtitle(const SyncJob &job) {
    QStringList parts{QStringLiteral("%1 synced · %2").arg(job.filesSynced).arg(job.bytesLabel())};
    if (job.filesCleared >= 1) {
        parts.append(QStringLiteral("%1 cleared").arg(job.filesCleared));
    }
    if (job.modeUsed) {
        parts.append(*job.modeUsed);
    }
    return parts.join(QStringLiteral(" · "));
}

QString FileSyncViewModel::ageText(const QDateTime &createdAt, const QDateTime &now) {
    const qint64 seconds = createdAt.secsTo(now);
    if (seconds < 60) {
        return QStringLiteral("just now"); // also a time in the future
    }
    // Whole units are cut, not rounded: 3599 seconds give "59m ago" and 7200 give "2h ago".
    if (seconds < 3600) {
        return QStringLiteral("%1m ago").arg(seconds / 60);
    }
    // Days are tested before the hours below, so 86399 seconds still read "23h ago" and 90000 read
    // "1d ago".
    if (seconds >= 86400) {
        return QStringLiteral("%1d ago").arg(seconds / 86400);
    }
    return QStringLiteral("%1h ago").arg(seconds / 3600);
}

QVariantList FileSyncViewModel::jobs() const {
    QVariantList rows;
    const auto holder = notifier();
    // The ages need the registry's clock, so without a registry there are no rows.
    if (!holder || !registry()) {
        return rows;
    }
    const QDateTime now = registry()->read(clockProvider)->now();
    // mid() accepts a list shorter than shownJobs and then returns all of it. A job that is
    // neither a success nor failed gets the kind "warning".
    for (const SyncJob &job : holder->state().recentJobs.mid(0, shownJobs)) {
        rows.append(QVariantMap{{QStringLiteral("kind"), job.isSuccess()  ? QStringLiteral("success")
                                                         : job.isFailed() ? QStringLiteral("failed")
                                                                          : QStringLiteral("warning")},
                                {QStringLiteral("title"), job.scheduleName},
                                {QStringLiteral("subtitle"), jobSubtitle(job)},
                                {QStringLiteral("age"), ageText(job.createdAt, now)}});
    }
    return rows;
}

QString FileSyncViewModel::emptyHint() const {
    return desktop() ? QStringLiteral("Set up this device as a sync host, then create a schedule from your phone.")
                     : QStringLiteral("Tap \"+ New schedule\" to start syncing folders from this device to a PC.");
}

void FileSyncViewModel::syncStateChanged() {
    const auto holder = notifier();
    if (holder) {
        const FileSyncState &state = holder->state();
        // A finished run leaves its result line: shown once, then cleared.
        if (state.syncProgressMessage && !state.isSyncing) {
            // The line and both flags are copied before clearSyncProgress(), because state refers
            // to the notifier's own data, which that call changes. Clearing comes before the
            // notice, so a state change raised meanwhile no longer finds the message and does not
            // show it twice.
            const QString line = *state.syncProgressMessage;
            const bool failed = state.error.has_value();
            const bool warns = state.syncResultWarns;
            holder->clearSyncProgress();
            if (failed) {
                notify(line, true);
            } else {
                // A cancelled run, or one that could not read or send everything, is no success.
                notifyTinted(line, warns ? warningTint : successTint);
            }
        }
    }
    announceChanges();
}

// The cards are compared with those last announced, so progress messages during a run do not make
// listeners rebuild an unchanged list. changed() goes out each time for everything else.
void FileSyncViewModel::announceChanges() {
    if (QVariantList next = schedules(); next != m_shownSchedules) {
        // Stored before the signal, so a listener that triggers another announcement is compared
        // with the new cards.
        m_shownSchedules = std::move(next);
        emit schedulesChanged();
    }
    emit changed();
}

void FileSyncViewModel::localDeviceChanged() {
    announceChanges();
    // The device may change many times, but the automatic load happens for the first one alone;
    // the flag is set before reload() for the same reason.
    if (!m_loadedOnce && localDevice()) {
        m_loadedOnce = true;
        reload();
    }
}

void FileSyncViewModel::reload() { runDetached(load(), lcFileSync(), "file sync reload"); }

QCoro::Task<> FileSyncViewModel::load() {
    QPointer self(this);
    const auto holder = notifier();
    if (!holder || !localDevice()) {
        co_return; // nothing loads before this machine's device is known
    }
    const QString deviceId = localDevice()->id;
    // A QCoro task starts running when it is called, so these three loads overlap and the waits
    // below just collect them. Awaiting each call directly would run them one after another.
    auto schedules = holder->loadSchedules(deviceId);
    auto jobs = holder->loadRecentJobs(deviceId);
    auto hosts = holder->loadSharedHosts();
    co_await schedules;
    co_await jobs;
    co_await hosts;
    // Whether background runs work here is known once asked; the note follows the answer.
    const std::shared_ptr<BackgroundTaskScheduler> scheduler = holder->backgroundScheduler();
    co_await scheduler->checkAvailable();
    // The view model may be gone after the waits; the loads themselves need just the notifier,
    // which holder keeps alive.
    if (self) {
        announceChanges();
    }
}

// Returns a copy, which runNow() and openBrowser() go on using after a wait even if the list has
// changed.
std::optional<SyncSchedule> FileSyncViewModel::schedule(const QString &id) const {
    const auto holder = notifier();
    if (holder) {
        for (const SyncSchedule &listed : holder->state().schedules) {
            if (listed.id == id) {
                return listed;
            }
        }
    }
    return std::nullopt;
}

void FileSyncViewModel::syncNow(const QString &scheduleId) { runDetached(runNow(scheduleId), lcFileSync(), "manual sync"); }

// The id is taken by value because syncNow() returns at the first suspension, and a reference to
// its argument could then dangle.
QCoro::Task<> FileSyncViewModel::runNow(QString scheduleId) {
    QPointer self(this);
    const auto holder = notifier();
    const std::optional<SyncSchedule> target = schedule(scheduleId);
    // Checked before the permission question, so the user is not asked for access when no run
    // would start.
    if (!holder || !target || holder->state().isSyncing) {
        co_return;
    }
    const StoragePermissionService permissions;
    bool granted = co_await permissions.hasAccess();
    // Access is requested just when it is missing; a refusal ends here with a notice and no run.
    if (!granted) {
        granted = co_await permissions.requestAccess();
    }
    if (!self) {
        co_return;
    }
    if (!granted) {
        notify(QStringLiteral("File access is required to sync — grant storage permission and try again."), true);
        co_return;
    }
    const QString deviceName = localDevice() ? localDevice()->deviceName : QString();
    // The outcome is not handled here: syncStateChanged() shows the result line when the run has
    // finished.
    co_await holder->runSync(*target, deviceName);
}

void FileSyncViewModel::cancelSync() {
    if (const auto holder = notifier()) {
        holder->cancelSync();
    }
}

void FileSyncViewModel::toggle(const QString &scheduleId) {
    const auto holder = notifier();
    if (const auto target = schedule(scheduleId); holder && target) {
        // The key is the same as in remove(), so m_pending sees both as work on one schedule,
        // while browse() uses its own prefix. The lambda captures by reference and must therefore
        // be called before this method returns. The new value is the opposite of the one listed at
        // the time of the tap.
        m_pending.run(this, QStringLiteral("schedule:") + scheduleId,
                    [&] { return holder->toggleSchedule(scheduleId, !target->enabled); }, lcFileSync(), "schedule toggle");
    }
}

// An id that is no longer listed gives a question with an empty name.
QString FileSyncViewModel::deleteQuestion(const QString &scheduleId) const {
    const auto target = schedule(scheduleId);
    return QStringLiteral("Remove \"%1\"?").arg(target ? target->displayName : QString());
}

void FileSyncViewModel::remove(const QString &scheduleId) {
    if (const auto holder = notifier()) {
        m_pending.run(this, QStringLiteral("schedule:") + scheduleId, [&] { return holder->deleteSchedule(scheduleId); },
                    lcFileSync(), "schedule delete");
    }
}

void FileSyncViewModel::browse(const QString &scheduleId) {
    m_pending.run(this, QStringLiteral("browse:") + scheduleId, [&] { return openBrowser(scheduleId); }, lcFileSync(),
                "file browser");
}

QCoro::Task<> FileSyncViewModel::openBrowser(QString scheduleId) {
    QPointer self(this);
    const auto holder = notifier();
    const auto target = schedule(scheduleId);
    if (!holder || !target) {
        co_return;
    }
    // Asked before the screen changes, so an unreachable host gives a notice here and the browser
    // is not opened. The host is not handed over; the browser's own load asks for it again.
    const std::optional<SyncHostInfo> host = co_await holder->getHostInfo(target->hostDeviceId);
    if (!self) {
        co_return;
    }
    if (!host) {
        notify(QStringLiteral("Could not reach host device"));
        co_return;
    }
    // Encoding keeps the id within one part of the route: "a/b" becomes "a%2Fb".
    // FileBrowserViewModel::setScheduleId() decodes it.
    pushFrom(QStringLiteral("/profile/filesync"),
             QStringLiteral("/profile/filesync/browse/") + QString::fromUtf8(QUrl::toPercentEncoding(scheduleId)));
}

void FileSyncViewModel::newSchedule() {
    // Does nothing until this machine's device is known.
    if (localDevice()) {
        pushFrom(QStringLiteral("/profile/filesync"), QStringLiteral("/profile/filesync/schedule"));
    }
}

void FileSyncViewModel::setUpHost() {
    if (desktop()) {
        pushFrom(QStringLiteral("/profile/filesync"), QStringLiteral("/profile/filesync/host"));
    }
}

} // namespace tarnvale
