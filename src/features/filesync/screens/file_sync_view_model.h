#pragma once

#include "features/filesync/screens/filesync_view_base.h"
#include "features/filesync/services/sync_runtime_state.h"

#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

namespace tarnvale {

// The File Sync screen: this machine's schedules with their controls, the recent runs, and the
// result of a manual run as a notice.
class FileSyncViewModel : public FileSyncViewBase {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool syncing READ syncing NOTIFY changed)
    Q_PROPERTY(QString progressText READ progressText NOTIFY changed)
    // Its own signal, sent only when a card changed: an unchanged refresh must not rebuild the
    // cards (and close a card's open menu).
    Q_PROPERTY(QVariantList schedules READ schedules NOTIFY schedulesChanged)
    Q_PROPERTY(QVariantList jobs READ jobs NOTIFY changed)
    Q_PROPERTY(bool deviceKnown READ deviceKnown NOTIFY changed)
    Q_PROPERTY(bool desktop READ desktop NOTIFY changed)
    Q_PROPERTY(QString emptyHint READ emptyHint NOTIFY changed)
    // Why schedules cannot run in the background here; empty where they can.
    Q_PROPERTY(QString backgroundNote READ backgroundNote NOTIFY changed)
    // "schedule:<id>" while a schedule's toggle or delete runs, "browse:<id>" while its host is
    // looked up.
    Q_PROPERTY(QStringList busyKeys READ busyKeys NOTIFY busyChanged)
public:
    static constexpr int shownJobs = 10;

    explicit FileSyncViewModel(QObject *parent = nullptr);
    FileSyncViewModel(state::Registry &registry, Notices *notices, QObject *parent = nullptr);

    [[nodiscard]] bool loading() const;
    [[nodiscard]] bool syncing() const;
    [[nodiscard]] QString progressText() const;
    // One map per card: id, name, route, label, enabled, running, nextRun, lastResult (empty
    // before the first run here), lastFailed.
    [[nodiscard]] QVariantList schedules() const;
    // One map per row (the first ten): kind ("success", "failed", "warning"), title, subtitle, age.
    [[nodiscard]] QVariantList jobs() const;
    [[nodiscard]] bool deviceKnown() const { return localDevice().has_value(); }
    [[nodiscard]] bool desktop() const { return localDevice() && isDesktop(localDevice()->platform); }
    [[nodiscard]] QString emptyHint() const;
    [[nodiscard]] QString backgroundNote() const;

    static QString jobSubtitle(const SyncJob &job);
    static QString ageText(const QDateTime &createdAt, const QDateTime &now);
    static QString timeText(const QDateTime &instant); // local time
    // `next` is the schedule's next fire time, when already known.
    static QString nextRunText(const SyncSchedule &schedule, const QDateTime &now,
                               std::optional<std::optional<QDateTime>> next = std::nullopt);
    static QString lastResultText(const SyncLastResult &result);

    Q_INVOKABLE void reload();
    Q_INVOKABLE void syncNow(const QString &scheduleId);
    Q_INVOKABLE void cancelSync();
    Q_INVOKABLE void toggle(const QString &scheduleId);
    // The confirmation question of deleting a schedule.
    Q_INVOKABLE QString deleteQuestion(const QString &scheduleId) const;
    Q_INVOKABLE void remove(const QString &scheduleId);
    Q_INVOKABLE void browse(const QString &scheduleId);
    Q_INVOKABLE void newSchedule();
    Q_INVOKABLE void setUpHost();

    QCoro::Task<> load();
    QCoro::Task<> runNow(QString scheduleId);
    QCoro::Task<> openBrowser(QString scheduleId);

signals:
    void changed();
    void schedulesChanged();

private:
    void announceChanges();
    [[nodiscard]] std::optional<QDateTime> nextFire(const SyncSchedule &schedule) const;
    QVariantList m_shownSchedules;
    // Next fire times by expression and base: the cards are rebuilt on every progress line, the
    // answer changes only with the schedule.
    mutable QHash<QString, std::optional<QDateTime>> m_nextFires;

    void syncStateChanged() override;
    void localDeviceChanged() override;
    [[nodiscard]] std::optional<SyncSchedule> schedule(const QString &id) const;

    bool m_loadedOnce = false;
};

} // namespace tarnvale
