/*
 * Connects the group screens to the groups notifier and presents the group list for QML.
 * GroupsFollower listens for rebuilds of the provider; follow then moves the stateChanged
 * connection to the current notifier and calls groupsChanged, which GroupsViewModel turns into its
 * changed signal. The getters store nothing and read the notifier again on each call. Creating a
 * group goes through m_pending to the notifier, whose state change brings the new tile.
 */
#include "features/groups/screens/groups_view_model.h"

#include "core/async/detached.h"
#include "core/logging/categories.h"
#include "core/ui/app_scope.h"
#include "features/groups/providers/groups_provider.h"

#include <QPointer>
#include <QTimer>
#include <QVariantMap>

namespace tarnvale {

GroupsFollower::GroupsFollower(QObject *parent) : QObject(parent) {
    if (AppScope *scope = AppScope::current()) {
        attach(&scope->registry(), scope->notices());
    } else {
        // Here attach is not called and m_registry stays null, so notifier() returns null and the
        // list screen reports "loading" with no tiles.
        qCWarning(lcGroups) << "group screen created without an app scope";
    }
}

GroupsFollower::GroupsFollower(state::Registry &registry, Notices *notices, QObject *parent) : QObject(parent) {
    attach(&registry, notices);
}

void GroupsFollower::attach(state::Registry *registry, Notices *notices) {
    m_registry = registry;
    m_notices = notices;
    try {
        m_rebuilt = registry->listen(groupsProvider, [this] { follow(); });
    } catch (const std::exception &e) {
        qCWarning(lcGroups) << "groups state unavailable:" << e.what();
    }
    // follow calls the virtual groupsChanged, which during this base constructor would reach the
    // empty base version and not the derived one. Waiting for the event loop lets construction
    // finish, and `this` as context cancels the call if the object dies first.
    QTimer::singleShot(0, this, [this] { follow(); });
}

std::shared_ptr<GroupsNotifier> GroupsFollower::notifier() const {
    // Read anew on each call, since the provider may have replaced its notifier. The returned
    // shared_ptr keeps the notifier alive for the caller, while m_followed only observes it.
    return m_registry ? m_registry->read(groupsProvider) : nullptr;
}

void GroupsFollower::follow() {
    const std::shared_ptr<GroupsNotifier> current = notifier();
    if (current.get() != m_followed.data()) {
        // The old connection has to go first: a replaced notifier may still be held by a running
        // request, and its signals would keep reaching this screen. When the notifier is the same,
        // the connection is kept, as a second one would double each notification.
        disconnect(m_followConnection);
        m_followed = current.get();
        if (current) {
            m_followConnection = connect(current.get(), &GroupsNotifier::stateChanged, this, [this] { groupsChanged(); });
        }
    }
    // Called even when the notifier is unchanged, so the first follow also makes the screen read
    // its values.
    groupsChanged();
}

void GroupsFollower::notify(const QString &message) const {
    if (m_notices) {
        m_notices->show(message);
    }
}

GroupsViewModel::GroupsViewModel(QObject *parent) : GroupsFollower(parent) {
    // Deferred to the event loop, so constructing the view model sends no request by itself.
    QTimer::singleShot(0, this, &GroupsViewModel::refresh);
}

GroupsViewModel::GroupsViewModel(state::Registry &registry, Notices *notices, QObject *parent)
    : GroupsFollower(registry, notices, parent) {
    QTimer::singleShot(0, this, &GroupsViewModel::refresh);
}

QString GroupsViewModel::status() const {
    const auto holder = notifier();
    // A missing notifier counts as loading, not as an error, so errorMessage has no text to give
    // in that case.
    if (!holder || std::holds_alternative<GroupsStateLoading>(holder->state())) {
        return QStringLiteral("loading");
    }
    return std::holds_alternative<GroupsStateError>(holder->state()) ? QStringLiteral("error") : QStringLiteral("loaded");
}

QString GroupsViewModel::errorMessage() const {
    const auto holder = notifier();
    const auto *error = holder ? std::get_if<GroupsStateError>(&holder->state()) : nullptr;
    return error ? error->message : QString();
}

QString GroupsViewModel::tileSubtitle(const NodeGroup &group) {
    // A description that is present wins, even an empty one; only an absent one gives the count,
    // such as "3 members".
    return group.description ? *group.description : QStringLiteral("%1 members").arg(group.members.size());
}

QVariantList GroupsViewModel::groups() const {
    QVariantList tiles;
    const auto holder = notifier();
    if (const QList<NodeGroup> *listed = holder ? holder->loadedGroups() : nullptr) {
        for (const NodeGroup &group : *listed) {
            tiles.append(QVariantMap{{QStringLiteral("id"), group.id},
                                     {QStringLiteral("name"), group.name},
                                     {QStringLiteral("subtitle"), tileSubtitle(group)},
                                     {QStringLiteral("online"), group.onlineCount()}});
        }
    }
    return tiles;
}

void GroupsViewModel::refresh() {
    if (const auto holder = notifier()) {
        runDetached(holder->fetchGroups(), lcGroups(), "groups refresh");
    }
}

void GroupsViewModel::create(const QString &name, const QString &description) {
    if (!name.trimmed().isEmpty()) {
        // The trimmed texts are temporaries, which is why createGroup takes its parameters by
        // value: the coroutine keeps its own copies while it waits.
        m_pending.run(this, QStringLiteral("create"), [&] { return createGroup(name.trimmed(), description.trimmed()); },
                      lcGroups(), "group create");
    }
}

QCoro::Task<bool> GroupsViewModel::createGroup(QString name, QString description) {
    QPointer self(this);
    const auto holder = notifier();
    if (!holder) {
        co_return false;
    }
    const bool created = co_await holder->createGroup(name, description);
    // Success needs no step here, because the notifier appends the group to a loaded list and
    // signals that itself.
    if (self && !created) {
        notify(QStringLiteral("Failed to create group"));
    }
    co_return created;
}

} // namespace tarnvale
