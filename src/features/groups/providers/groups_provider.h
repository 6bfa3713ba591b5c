#pragma once

#include "core/api/api_client.h"
#include "core/state/registry.h"
#include "features/groups/models/group_model.h"

#include <QObject>

#include <memory>
#include <optional>
#include <variant>

namespace tarnvale {

struct GroupsStateLoading {
    bool operator==(const GroupsStateLoading &) const = default;
};
// The account's groups in the backend's order.
struct GroupsStateLoaded {
    QList<NodeGroup> groups;
    bool operator==(const GroupsStateLoaded &) const = default;
};
struct GroupsStateError {
    QString message;
    bool operator==(const GroupsStateError &) const = default;
};
using GroupsState = std::variant<GroupsStateLoading, GroupsStateLoaded, GroupsStateError>;

// The account's node groups: lists, creates and deletes them and edits their members.
class GroupsNotifier : public QObject {
    Q_OBJECT
public:
    explicit GroupsNotifier(std::shared_ptr<ApiClient> api);

    [[nodiscard]] const GroupsState &state() const { return m_state; }
    [[nodiscard]] const QList<NodeGroup> *loadedGroups() const;

    // Never raises for the backend's failures: the outcome is in the state.
    QCoro::Task<> fetchGroups();
    // False on a backend failure, the state unchanged.
    QCoro::Task<bool> createGroup(QString name, QString description);
    QCoro::Task<bool> deleteGroup(QString groupId);
    // None on a backend failure.
    QCoro::Task<std::optional<NodeGroup>> fetchGroup(QString groupId);
    QCoro::Task<bool> addMember(QString groupId, QString deviceId);
    QCoro::Task<bool> removeMember(QString groupId, QString deviceId);
    // Replaces the listed group with a fresh copy from the backend.
    QCoro::Task<> refreshGroup(QString groupId);

signals:
    void stateChanged();

private:
    void setState(GroupsState state);

    std::shared_ptr<ApiClient> m_api;
    GroupsState m_state = GroupsStateLoading{};
};

extern const state::Provider<GroupsNotifier> groupsProvider;

} // namespace tarnvale
