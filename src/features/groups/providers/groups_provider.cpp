/*
 * Holds the account's node groups as a loading, loaded or error state and runs the backend
 * requests that read or change them. fetchGroups replaces the whole state, createGroup and
 * deleteGroup edit a copy of the loaded list once the backend has accepted, and the member edits
 * re-read the one group through refreshGroup. New states go through setState, which signals real
 * differences only. The requests are coroutines that may outlive the notifier, so those that touch
 * the state afterwards check a QPointer first.
 */
#include "features/groups/providers/groups_provider.h"

#include "core/api/api_client_provider.h"
#include "core/api/api_path.h"
#include "core/logging/categories.h"
#include "core/state/account_session.h"

#include <QPointer>

namespace tarnvale {

const state::Provider<GroupsNotifier> groupsProvider("groupsProvider", [](state::Ref &ref) {
    // The watched value is dropped; the call is here for the dependency on the account session
    // alone.
    ref.watch(accountSessionProvider);
    return std::make_shared<GroupsNotifier>(ref.watch(apiClientProvider));
});

GroupsNotifier::GroupsNotifier(std::shared_ptr<ApiClient> api) : m_api(std::move(api)) {}

// The pointer leads into m_state and is null in the loading and error states. The next setState
// that changes the state invalidates it, so it must not be kept across a co_await.
const QList<NodeGroup> *GroupsNotifier::loadedGroups() const {
    const auto *loaded = std::get_if<GroupsStateLoaded>(&m_state);
    return loaded ? &loaded->groups : nullptr;
}

void GroupsNotifier::setState(GroupsState state) {
    // An equal state is not signalled. The first fetchGroups, for example, sets Loading over the
    // initial Loading and emits nothing until its result is in.
    if (state == m_state) {
        return;
    }
    m_state = std::move(state);
    emit stateChanged();
}

QCoro::Task<> GroupsNotifier::fetchGroups() {
    QPointer self(this);
    // The local copy keeps the client alive while the request is suspended, even if the notifier
    // and its m_api are destroyed meanwhile.
    auto api = m_api;
    setState(GroupsStateLoading{});
    GroupsState next = GroupsStateLoading{};
    try {
        const json::Json body = co_await api->get(QStringLiteral("/node-groups"));
        next = GroupsStateLoaded{json::recordArray<NodeGroup>(body, "node groups")};
    } catch (const ApiException &e) {
        next = GroupsStateError{e.message()};
    } catch (const std::exception &e) {
        // This also covers a std::exception thrown while the body is decoded, so an unreadable
        // reply ends in the error state and not in a lasting Loading.
        next = GroupsStateError{QString::fromUtf8(e.what())};
    }
    if (self) {
        setState(std::move(next));
    }
}

QCoro::Task<bool> GroupsNotifier::createGroup(QString name, QString description) {
    QPointer self(this);
    auto api = m_api;
    json::OrderedJson body = {{"name", name.toStdString()}};
    // An empty description is left out of the request, so the backend sees no key and not an empty
    // text.
    if (!description.isEmpty()) {
        body["description"] = description.toStdString();
    }
    json::Json reply;
    try {
        reply = co_await api->post(QStringLiteral("/node-groups"), std::move(body));
    } catch (const ApiException &e) {
        qCInfo(lcGroups) << "group not created:" << e.message();
        co_return false;
    }
    const NodeGroup group = NodeGroup::fromJson(reply);
    if (self) {
        // Looked up after the await, because the state may have changed during it. While the list
        // is loading or in error there is nothing to append to, and the group is still reported as
        // created.
        if (const QList<NodeGroup> *listed = loadedGroups()) {
            // The edit is made on a copy so that setState can compare it with the old list and
            // signal the change.
            QList<NodeGroup> groups = *listed;
            groups.append(group);
            setState(GroupsStateLoaded{groups});
        }
    }
    co_return true;
}

QCoro::Task<bool> GroupsNotifier::deleteGroup(QString groupId) {
    QPointer self(this);
    auto api = m_api;
    try {
        const QString path = QStringLiteral("/node-groups/") + pathSegment(groupId);
        co_await api->remove(path);
    } catch (const ApiException &e) {
        qCInfo(lcGroups) << "group not deleted:" << e.message();
        co_return false;
    }
    if (self) {
        if (const QList<NodeGroup> *listed = loadedGroups()) {
            QList<NodeGroup> groups = *listed;
            // If no listed group has this id, the copy stays equal to the state and setState emits
            // nothing.
            groups.removeIf([&](const NodeGroup &g) { return g.id == groupId; });
            setState(GroupsStateLoaded{groups});
        }
    }
    co_return true;
}

QCoro::Task<std::optional<NodeGroup>> GroupsNotifier::fetchGroup(QString groupId) {
    // No QPointer is needed: after the await only locals are used, and the result goes to the
    // caller without touching the state.
    auto api = m_api;
    try {
        const QString path = QStringLiteral("/node-groups/") + pathSegment(groupId);
        const json::Json body = co_await api->get(path);
        co_return NodeGroup::fromJson(body);
    } catch (const ApiException &e) {
        qCInfo(lcGroups) << "group not fetched:" << e.message();
    }
    co_return std::nullopt;
}

QCoro::Task<bool> GroupsNotifier::addMember(QString groupId, QString deviceId) {
    QPointer self(this);
    auto api = m_api;
    try {
        const QString path = QStringLiteral("/node-groups/") + pathSegment(groupId) + QStringLiteral("/members");
        json::OrderedJson body = {{"device_id", deviceId.toStdString()}};
        co_await api->post(path, std::move(body));
    } catch (const ApiException &e) {
        qCInfo(lcGroups) << "member not added:" << e.message();
        co_return false;
    }
    // refreshGroup is a member call and needs a live notifier. Its outcome does not alter the
    // result: true means that the backend accepted the member, even if the re-read then fails.
    if (self) {
        co_await refreshGroup(groupId);
    }
    co_return true;
}

QCoro::Task<bool> GroupsNotifier::removeMember(QString groupId, QString deviceId) {
    QPointer self(this);
    auto api = m_api;
    try {
        const QString path = apiPath(QStringLiteral("/node-groups/{}/members/{}"), {groupId, deviceId});
        co_await api->remove(path);
    } catch (const ApiException &e) {
        qCInfo(lcGroups) << "member not removed:" << e.message();
        co_return false;
    }
    if (self) {
        co_await refreshGroup(groupId);
    }
    co_return true;
}

QCoro::Task<> GroupsNotifier::refreshGroup(QString groupId) {
    QPointer self(this);
    const std::optional<NodeGroup> fetched = co_await fetchGroup(groupId);
    // After a failed fetch the listed copy stays as it was; a stale group is kept in preference to
    // dropping it.
    if (!self || !fetched) {
        co_return;
    }
    if (const QList<NodeGroup> *listed = loadedGroups()) {
        QList<NodeGroup> groups = *listed;
        for (NodeGroup &group : groups) {
            if (group.id == groupId) {
                // Assigning through the reference keeps the group's place in the list. An id that
                // is not listed changes nothing, so a refresh never adds a group.
                group = *fetched;
                break;
            }
        }
        setState(GroupsStateLoaded{groups});
    }
}

} // namespace tarnvale
