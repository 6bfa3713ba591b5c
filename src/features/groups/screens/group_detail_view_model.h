#pragma once

#include "features/groups/screens/groups_view_model.h"

namespace tarnvale {

// One group: its members, adding an approved device, removing a member, deleting the group.
class GroupDetailViewModel : public GroupsFollower {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString groupId READ groupId WRITE setGroupId NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool found READ found NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString description READ description NOTIFY changed)
    Q_PROPERTY(int memberCount READ memberCount NOTIFY changed)
    Q_PROPERTY(int onlineCount READ onlineCount NOTIFY changed)
    Q_PROPERTY(QVariantList members READ members NOTIFY changed)
    // Keys of the actions whose request runs ("add", "member:<device id>", "delete").
    Q_PROPERTY(QStringList busyKeys READ busyKeys NOTIFY changed)
public:
    explicit GroupDetailViewModel(QObject *parent = nullptr);
    GroupDetailViewModel(state::Registry &registry, Notices *notices, QObject *parent = nullptr);

    [[nodiscard]] QString groupId() const { return m_groupId; }
    void setGroupId(const QString &id);
    [[nodiscard]] bool loading() const { return m_loading; }
    [[nodiscard]] bool found() const { return m_group.has_value(); }
    [[nodiscard]] QString title() const;
    [[nodiscard]] QString description() const;
    [[nodiscard]] int memberCount() const { return m_group ? int(m_group->members.size()) : 0; }
    [[nodiscard]] int onlineCount() const { return m_group ? m_group->onlineCount() : 0; }
    // One map per member: deviceId, name, subtitle, icon, online.
    [[nodiscard]] QVariantList members() const;
    [[nodiscard]] QStringList busyKeys() const { return m_pending.keys(); }

    Q_INVOKABLE void refresh();
    // The devices that can join (approved and active), or none with the notice that says so.
    Q_INVOKABLE QVariantList addCandidates();
    Q_INVOKABLE void addMember(const QString &deviceId);
    Q_INVOKABLE QString removeQuestion(const QString &deviceName) const;
    Q_INVOKABLE void removeMember(const QString &deviceId);
    Q_INVOKABLE void deleteGroup();

    QCoro::Task<> load();
    QCoro::Task<> add(QString deviceId);
    QCoro::Task<> remove(QString deviceId);
    QCoro::Task<> deleteAndLeave();

signals:
    void changed();

private:
    QString m_groupId;
    std::optional<NodeGroup> m_group;
    bool m_loading = true;
    quint64 m_generation = 0;
    PendingActions m_pending{[this] { emit changed(); }};
};

} // namespace tarnvale
