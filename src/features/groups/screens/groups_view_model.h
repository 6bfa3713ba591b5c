#pragma once

#include "core/state/registry.h"
#include "core/ui/notices.h"
#include "core/ui/pending_actions.h"
#include "features/groups/models/group_model.h"

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

namespace tarnvale {

class GroupsNotifier;

// Follows the groups holder (replaced with the API client) for both group screens.
class GroupsFollower : public QObject {
    Q_OBJECT
protected:
    explicit GroupsFollower(QObject *parent);
    GroupsFollower(state::Registry &registry, Notices *notices, QObject *parent);
    [[nodiscard]] std::shared_ptr<GroupsNotifier> notifier() const;
    [[nodiscard]] state::Registry *registry() const { return m_registry; }
    void notify(const QString &message) const;
    virtual void groupsChanged() {}

private:
    void attach(state::Registry *registry, Notices *notices);
    void follow();

    QPointer<state::Registry> m_registry;
    QPointer<Notices> m_notices;
    QPointer<GroupsNotifier> m_followed;
    QMetaObject::Connection m_followConnection;
    state::Subscription m_rebuilt;
};

// "Node Groups": the account's groups and creating one.
class GroupsViewModel : public GroupsFollower {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
    Q_PROPERTY(QVariantList groups READ groups NOTIFY changed)
    // "create" while a new group is being created.
    Q_PROPERTY(QStringList busyKeys READ busyKeys NOTIFY changed)
public:
    explicit GroupsViewModel(QObject *parent = nullptr);
    GroupsViewModel(state::Registry &registry, Notices *notices, QObject *parent = nullptr);

    // "loading", "error" or "loaded".
    [[nodiscard]] QString status() const;
    [[nodiscard]] QString errorMessage() const;
    // One map per tile: id, name, subtitle, online (the online count).
    [[nodiscard]] QVariantList groups() const;
    [[nodiscard]] QStringList busyKeys() const { return m_pending.keys(); }
    static QString tileSubtitle(const NodeGroup &group);

    Q_INVOKABLE void refresh();
    // Creates the group from the trimmed texts; a blank name does nothing.
    Q_INVOKABLE void create(const QString &name, const QString &description);

    QCoro::Task<bool> createGroup(QString name, QString description);

signals:
    void changed();

private:
    void groupsChanged() override { emit changed(); }

    PendingActions m_pending{[this] { emit changed(); }};
};

} // namespace tarnvale
