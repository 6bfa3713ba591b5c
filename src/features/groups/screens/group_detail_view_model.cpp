/*
 * Backs the screen of a single group, chosen by groupId, and keeps its own copy of that group in
 * m_group. setGroupId shows the notifier's listed copy if there is one, then load fetches the
 * group and replaces it. Adding and removing members and deleting the group run through m_pending
 * under a key; the member edits end in another load, the deletion in leaving the screen. The class
 * does not override groupsChanged, so a change in the notifier's list reaches m_group only through
 * setGroupId or load.
 */
#include "features/groups/screens/group_detail_view_model.h"

#include "core/async/detached.h"
#include "core/logging/categories.h"
#include "core/ui/app_scope.h"
#include "features/devices/providers/devices_notifier.h"
#include "features/devices/screens/devices_view_model.h"
#include "features/groups/providers/groups_provider.h"

#include <QPointer>
#include <QUrl>
#include <QVariantMap>

namespace tarnvale {

GroupDetailViewModel::GroupDetailViewModel(QObject *parent) : GroupsFollower(parent) {}

GroupDetailViewModel::GroupDetailViewModel(state::Registry &registry, Notices *notices, QObject *parent)
    : GroupsFollower(registry, notices, parent) {}

void GroupDetailViewModel::setGroupId(const QString &id) {
    // Comparing the decoded form makes "a%20b" and "a b" the same group, so switching between them
    // starts no new load.
    const QString decoded = QUrl::fromPercentEncoding(id.toUtf8());
    if (decoded == m_groupId) {
        return;
    }
    m_groupId = decoded;
    // The old group is cleared before the lookup, or its name and members would appear under the
    // new id when the list has no match.
    m_group.reset();
    m_loading = true;
    // The listed copy shows at once; the fetch below has the last word.
    if (const auto holder = notifier()) {
        if (const QList<NodeGroup> *listed = holder->loadedGroups()) {
            for (const NodeGroup &group : *listed) {
                if (group.id == m_groupId) {
                    m_group = group;
                    m_loading = false;
                    break;
                }
            }
        }
    }
    // Emitted once all the fields agree, so a binding does not read the new id together with the
    // old group.
    emit changed();
    refresh();
}

QString GroupDetailViewModel::title() const { return m_group && !m_loading ? m_group->name : QStringLiteral("Group"); }

QString GroupDetailViewModel::description() const { return m_group ? m_group->description.value_or(QString()) : QString(); }

QVariantList GroupDetailViewModel::members() const {
    QVariantList rows;
    if (!m_group) {
        return rows;
    }
    for (const GroupMember &member : m_group->members) {
        // The subtitle joins two facts: platform "linux" on a device able to be an exit node gives
        // "linux · Exit node", otherwise just "linux".
        rows.append(QVariantMap{
            {QStringLiteral("deviceId"), member.deviceId},
            {QStringLiteral("name"), member.deviceName},
            {QStringLiteral("subtitle"), member.platform + (member.isExitNodeCapable ? QStringLiteral(" · Exit node") : QString())},
            {QStringLiteral("icon"), DevicesViewModel::platformIcon(member.platform)},
            {QStringLiteral("online"), member.isOnline}});
    }
    return rows;
}

// load does not set m_loading back to true, so a group already on screen stays visible until the
// reply replaces it.
void GroupDetailViewModel::refresh() { runDetached(load(), lcGroups(), "group refresh"); }

QCoro::Task<> GroupDetailViewModel::load() {
    QPointer self(this);
    const auto holder = notifier();
    if (!holder || m_groupId.isEmpty()) {
        co_return;
    }
    // Numbers the load so that a late reply can be told apart. If group A is loading as 1 and a
    // switch to B starts 2, A's reply finds 1 != 2 and is dropped, and cannot overwrite B.
    const quint64 generation = ++m_generation;
    const std::optional<NodeGroup> fetched = co_await holder->fetchGroup(m_groupId);
    // `self` must be tested first, since m_generation is a member and cannot be read once the view
    // model is gone.
    if (!self || generation != m_generation) {
        co_return;
    }
    m_group = fetched; // a failed fetch shows "Group not found."
    m_loading = false;
    emit changed();
}

QVariantList GroupDetailViewModel::addCandidates() {
    QVariantList candidates;
    const auto devices = registry() ? registry()->read(devicesProvider) : nullptr;
    // Uses the devices already loaded and requests none, so a device list that is not loaded yet
    // counts as empty and leads to the same notice.
    if (const QList<Device> *listed = devices ? devices->loadedDevices() : nullptr) {
        for (const Device &device : *listed) {
            if (device.isNodeApproved && device.status == QStringLiteral("active")) {
                candidates.append(QVariantMap{{QStringLiteral("id"), device.id}, {QStringLiteral("name"), device.deviceName}});
            }
        }
    }
    if (candidates.isEmpty()) {
        notify(QStringLiteral("No approved devices found. Register and approve a device first."));
    }
    return candidates;
}

void GroupDetailViewModel::addMember(const QString &deviceId) {
    // add takes the id by value, so the coroutine owns its copy after the first suspension, when
    // the caller's reference may no longer be valid.
    m_pending.run(this, QStringLiteral("add"), [&] { return add(deviceId); }, lcGroups(), "group member add");
}

QCoro::Task<> GroupDetailViewModel::add(QString deviceId) {
    QPointer self(this);
    const auto holder = notifier();
    if (!holder || deviceId.isEmpty()) {
        co_return;
    }
    const bool added = co_await holder->addMember(m_groupId, deviceId);
    if (!self) {
        co_return;
    }
    if (added) {
        // The notifier has refreshed its own list by now, but m_group is a separate copy and needs
        // its own fetch.
        co_await load();
    } else {
        notify(QStringLiteral("Failed to add member"));
    }
}

QString GroupDetailViewModel::removeQuestion(const QString &deviceName) const {
    return QStringLiteral("Remove \"%1\" from this group?").arg(deviceName);
}

void GroupDetailViewModel::removeMember(const QString &deviceId) {
    // The device id is part of the key, "member:d1" for device d1, so busyKeys can mark the one
    // row whose removal is running.
    m_pending.run(this, QStringLiteral("member:") + deviceId, [&] { return remove(deviceId); }, lcGroups(),
                  "group member remove");
}

QCoro::Task<> GroupDetailViewModel::remove(QString deviceId) {
    QPointer self(this);
    const auto holder = notifier();
    if (!holder) {
        co_return;
    }
    co_await holder->removeMember(m_groupId, deviceId);
    if (self) {
        // Runs whether or not the removal succeeded, so the rows follow what the backend returns
        // and not an assumed result.
        co_await load();
    }
}

void GroupDetailViewModel::deleteGroup() {
    m_pending.run(this, QStringLiteral("delete"), [&] { return deleteAndLeave(); }, lcGroups(), "group delete");
}

QCoro::Task<> GroupDetailViewModel::deleteAndLeave() {
    QPointer self(this);
    const auto holder = notifier();
    if (!holder) {
        co_return;
    }
    co_await holder->deleteGroup(m_groupId);
    // m_groupId is read after the await, so the view model must still exist. Without an app scope
    // there is no navigation to ask for.
    if (self) {
        if (AppScope *scope = AppScope::current()) {
            scope->leave(QStringLiteral("/groups/") + m_groupId);
        }
    }
}

} // namespace tarnvale
