/*
 * Backs a form that creates a sync schedule. Choosing a host starts loadFolders(), whose answer
 * fills the folder list that the help texts, the pickable state and submit() read. submit() checks
 * the fields, asks for storage access, passes the values to the notifier and leaves the page on
 * success. Both coroutines keep a QPointer to tell after an await whether this object still
 * exists, and m_folderLoad tells a current folder answer from an outdated one. The notifying
 * properties share one changed signal.
 */
#include "features/filesync/screens/schedule_view_model.h"

#include "core/api/api_client_provider.h"
#include "core/api/api_path.h"
#include "core/async/detached.h"
#include "core/json/reader.h"
#include "core/logging/categories.h"
#include "features/devices/providers/devices_notifier.h"
#include "features/filesync/services/sync_runtime_state.h"

#include <QPointer>
#include <QRegularExpression>
#include <QVariantMap>

namespace tarnvale {

ScheduleViewModel::ScheduleViewModel(QObject *parent) : FileSyncViewBase(parent) {
    followDevices();
    if (const auto holder = notifier()) {
        runDetached(holder->loadSharedHosts(), lcFileSync(), "shared hosts");
    }
}

ScheduleViewModel::ScheduleViewModel(state::Registry &registry, Notices *notices, QObject *parent)
    : FileSyncViewBase(registry, notices, parent) {
    followDevices();
    if (const auto holder = notifier()) {
        runDetached(holder->loadSharedHosts(), lcFileSync(), "shared hosts");
    }
}

// The devices provider can be rebuilt with a new notifier, so the lambda runs once now and again
// on each rebuild, dropping the old connection before it connects to the new object. Without that,
// later device changes would no longer refresh hosts().
void ScheduleViewModel::followDevices() {
    if (!registry()) {
        return;
    }
    const auto attach = [this] {
        disconnect(m_devicesConnection);
        if (registry()) {
            m_devicesConnection = connect(registry()->read(devicesProvider).get(), &DevicesNotifier::stateChanged, this,
                                          &ScheduleViewModel::changed);
        }
        emit changed();
    };
    m_devicesRebuilt = registry()->listen(devicesProvider, attach);
    attach();
}

QString ScheduleViewModel::sourceDeviceId() const { return localDevice() ? localDevice()->id : QString(); }

QVariantList ScheduleViewModel::hosts() const {
    QVariantList items;
    if (!registry()) {
        return items;
    }
    const QString source = sourceDeviceId();
    const auto devices = registry()->read(devicesProvider);
    if (const QList<Device> *listed = devices ? devices->loadedDevices() : nullptr) {
        bool header = false;
        for (const Device &device : *listed) {
            if (device.id == source || !isDesktop(device.platform)) {
                continue;
            }
            // The header goes in with the first device that passes the filter, so an account with
            // no other desktop device shows no empty group. Its value starts with two underscores,
            // which is how chooseHost() recognises and ignores it.
            if (!header) {
                header = true;
                items.append(QVariantMap{{QStringLiteral("value"), QStringLiteral("__own_header__")},
                                         {QStringLiteral("text"), QStringLiteral("MY DEVICES")},
                                         {QStringLiteral("kind"), QStringLiteral("header")}});
            }
            items.append(QVariantMap{{QStringLiteral("value"), device.id},
                                     {QStringLiteral("text"), device.deviceName},
                                     {QStringLiteral("kind"), QStringLiteral("own")},
                                     {QStringLiteral("icon"), device.platform == QStringLiteral("windows")
                                                                  ? QStringLiteral("laptop_windows")
                                                                  : QStringLiteral("computer")},
                                     {QStringLiteral("online"), device.isOnline}});
        }
    }
    if (const auto holder = notifier(); holder && !holder->state().sharedHosts.isEmpty()) {
        items.append(QVariantMap{{QStringLiteral("value"), QStringLiteral("__shared_header__")},
                                 {QStringLiteral("text"), QStringLiteral("SHARED HOSTS")},
                                 {QStringLiteral("kind"), QStringLiteral("header")}});
        for (const SharedHost &host : holder->state().sharedHosts) {
            items.append(QVariantMap{{QStringLiteral("value"), host.deviceId},
                                     {QStringLiteral("text"), host.deviceName},
                                     {QStringLiteral("kind"), QStringLiteral("shared")},
                                     {QStringLiteral("icon"), QStringLiteral("people")},
                                     {QStringLiteral("online"), host.isOnline}});
        }
    }
    return items;
}

QVariantList ScheduleViewModel::folders() const {
    QVariantList items;
    for (const SyncFolder &folder : m_folders) {
        items.append(QVariantMap{{QStringLiteral("value"), folder.id},
                                 {QStringLiteral("text"), folder.displayName + QStringLiteral("  (") + folder.path + u')'}});
    }
    return items;
}

void ScheduleViewModel::setSelectedFolderId(const QString &id) {
    if (id != m_folderId) {
        m_folderId = id;
        emit changed();
    }
}

QString ScheduleViewModel::folderHint() const {
    return m_loadingFolders ? QStringLiteral("Loading…") : QStringLiteral("Select a folder");
}

QString ScheduleViewModel::folderHelp() const {
    if (m_loadingFolders) {
        return QStringLiteral("Loading folders…");
    }
    if (m_hostId.isEmpty()) {
        return QStringLiteral("Select a PC first");
    }
    // A failed load has its own message in folderError(), so this hint is given only when there is
    // no error and the list is empty. folderHelpWarns() repeats the condition and must change
    // together with it.
    if (m_folderError.isEmpty() && m_folders.isEmpty()) {
        return QStringLiteral("No folders on that PC — add folders in the sync host app");
    }
    return {};
}

bool ScheduleViewModel::folderHelpWarns() const {
    return !m_loadingFolders && !m_hostId.isEmpty() && m_folderError.isEmpty() && m_folders.isEmpty();
}

bool ScheduleViewModel::folderPickable() const { return !m_loadingFolders && !m_hostId.isEmpty() && !m_folders.isEmpty(); }

void ScheduleViewModel::setAutoClear(bool on) {
    if (on != m_autoClear) {
        m_autoClear = on;
        emit changed();
    }
}

// Zero or a negative count becomes 14 even after another choice: with 30 set, passing 0 stores 14
// and emits changed.
void ScheduleViewModel::setAutoClearDays(int days) {
    const int chosen = days > 0 ? days : 14; // choosing nothing keeps the default
    if (chosen != m_autoClearDays) {
        m_autoClearDays = chosen;
        emit changed();
    }
}

QVariantList ScheduleViewModel::presets() {
    QVariantList list;
    const std::pair<const char *, const char *> table[] = {{"0 * * * *", "Every hour"},
                                                           {"0 */4 * * *", "Every 4 hours"},
                                                           {"0 */12 * * *", "Every 12 hours"},
                                                           {"0 2 * * *", "Daily at 2 AM"},
                                                           {"0 2 * * 0", "Weekly (Sunday 2 AM)"}};
    for (const auto &[cron, label] : table) {
        list.append(QVariantMap{{QStringLiteral("cron"), QString::fromLatin1(cron)}, {QStringLiteral("label"), QString::fromLatin1(label)}});
    }
    return list;
}

QVariantList ScheduleViewModel::clearPeriods() {
    QVariantList list;
    for (const int days : {7, 14, 30, 60, 90}) {
        list.append(QVariantMap{{QStringLiteral("days"), days}, {QStringLiteral("label"), QStringLiteral("%1 days").arg(days)}});
    }
    return list;
}

// Counts fields and does not look at their values. Any run of whitespace is one separator, so "0
// 2 * * 0" with a double space still gives five and passes, while "0 2 * *" gives four and is
// refused. submit() applies this only to custom text.
QString ScheduleViewModel::cronRule(const QString &text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        return QStringLiteral("Required");
    }
    if (trimmed.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts).size() != 5) {
        return QStringLiteral("Must have exactly 5 fields");
    }
    return {};
}

void ScheduleViewModel::chooseHost(const QString &value) {
    if (value.isEmpty() || value.startsWith(QStringLiteral("__"))) {
        return;
    }
    m_hostId = value;
    emit changed();
    runDetached(loadFolders(value), lcFileSync(), "host folders");
}

void ScheduleViewModel::retryFolders() {
    if (!m_hostId.isEmpty()) {
        runDetached(loadFolders(m_hostId), lcFileSync(), "host folders");
    }
}

// Takes the id by value because the coroutine can outlive the caller's reference once it suspends.
// The old list and the chosen folder are cleared before the request, so a folder of the previous
// host cannot be submitted for the new one.
QCoro::Task<> ScheduleViewModel::loadFolders(QString hostId) {
    QPointer self(this);
    m_loadingFolders = true;
    m_folderError.clear();
    m_folders.clear();
    m_folderId.clear();
    // Numbers this load. With host A as load 1 and host B as load 2, A's late answer compares 1
    // with 2 below and returns without touching the list or the loading flag, which belong to B by
    // then.
    const quint64 load = ++m_folderLoad;
    emit changed();
    const auto api = registry() ? registry()->read(apiClientProvider) : nullptr;
    // Stays without a value when there is no API client or when the request or the parsing throws,
    // and each of these ends in the retry message. An empty list from the host is a value and
    // shows no error.
    std::optional<QList<SyncFolder>> folders;
    if (api) {
        try {
            const QString path = apiPath(QStringLiteral("/sync/folders/{}"), {hostId});
            const json::Json body = co_await api->get(path);
            folders = json::recordArray<SyncFolder>(body, "sync folders");
        } catch (const std::exception &e) {
            qCInfo(lcFileSync) << "host folders not loaded:" << e.what();
        }
    }
    if (!self || load != m_folderLoad) {
        co_return; // another host was chosen meanwhile
    }
    m_loadingFolders = false;
    if (folders) {
        m_folders = *folders;
    } else {
        m_folderError = QStringLiteral("Could not load folders — tap to retry");
    }
    emit changed();
}

void ScheduleViewModel::choosePreset(const QString &cron) {
    m_cron = cron;
    m_customCron = false;
    emit changed();
}

// m_cron keeps its last preset, and submit() ignores it while this flag is set. The custom text is
// not stored here but arrives with save().
void ScheduleViewModel::chooseCustom() {
    m_customCron = true;
    emit changed();
}

void ScheduleViewModel::save(const QString &name, const QString &sourcePath, const QString &customCronText) {
    runDetached(submit(name, sourcePath, customCronText), lcFileSync(), "schedule create");
}

QCoro::Task<bool> ScheduleViewModel::submit(QString name, QString sourcePath, QString customCronText) {
    QPointer self(this);
    if (m_saving) {
        co_return false;
    }
    // All four rules are evaluated before returning, so every broken field shows its message at
    // once and a corrected one loses its old message.
    m_nameError = name.trimmed().isEmpty() ? QStringLiteral("Name is required") : QString();
    m_pathError = sourcePath.trimmed().isEmpty() ? QStringLiteral("Source path is required") : QString();
    m_cronError = m_customCron ? cronRule(customCronText) : QString();
    // This message is for a list that has entries but no choice. With no host chosen or an empty
    // list there is nothing to pick, so the notice below reports it instead.
    m_folderRuleError = m_folderId.isEmpty() && !m_folders.isEmpty() ? QStringLiteral("Please select a target folder") : QString();
    emit changed();
    if (!m_nameError.isEmpty() || !m_pathError.isEmpty() || !m_cronError.isEmpty() || !m_folderRuleError.isEmpty()) {
        co_return false;
    }
    if (m_folderId.isEmpty()) {
        notify(QStringLiteral("Please select a target folder"));
        co_return false;
    }
    const StoragePermissionService permissions;
    bool granted = co_await permissions.hasAccess();
    if (!granted) {
        granted = co_await permissions.requestAccess();
    }
    if (!granted) {
        // A permanent denial gets its own text, which points to the system settings. self is
        // tested after this await because the screen may have closed meanwhile, and notify() would
        // then touch a destroyed object.
        const bool denied = co_await permissions.isPermanentlyDenied();
        if (self) {
            notify(denied ? QStringLiteral("File access was denied. Enable \"All files access\" for this app in system "
                                           "Settings to back up files.")
                          : QStringLiteral("File access is required to back up files from this device."),
                   true, 5000);
        }
        co_return false;
    }
    const auto holder = notifier();
    if (!self || !holder || !localDevice()) {
        co_return false;
    }
    const QString cron = m_customCron ? customCronText.trimmed() : m_cron;
    m_saving = true;
    emit changed();
    // holder is a shared_ptr in the coroutine frame, so the notifier outlives the request even if
    // the registry replaces it meanwhile, and its error can be read afterwards. The day count is
    // passed even when auto-clear is off.
    const std::optional<SyncSchedule> created =
        co_await holder->createSchedule(localDevice()->id, m_folderId, sourcePath.trimmed(), name.trimmed(), cron,
                                        m_autoClear, m_autoClearDays);
    // The schedule may exist although the screen is gone, so the result is still returned; members
    // must not be touched on this path.
    if (!self) {
        co_return created.has_value();
    }
    m_saving = false;
    emit changed();
    if (created) {
        leave(QStringLiteral("/profile/filesync/schedule"));
        co_return true;
    }
    notify(holder->state().error.value_or(QStringLiteral("Failed to create schedule")), true);
    co_return false;
}

} // namespace tarnvale
