/*
 * Turns the sign-in, connection and node-list holders into the texts, flags and icon a tray needs,
 * and keeps one remembered connection in the key/value store. Holder changes enter through the
 * three change handlers, which refresh the cached pointers and announce changed(); the getters
 * work out their answer from those pointers at each call. The connection and node links are made
 * at the first authenticated state, so until then both pointers are null and the getters must cope
 * with that. The remembered request, its node name and its account belong together: they are
 * stored as one JSON entry and dropped as one.
 */
#include "features/tray/tray_model.h"

#include "core/async/detached.h"
#include "core/json/reader.h"
#include "core/logging/categories.h"
#include "core/storage/key_value_store.h"
#include "core/storage/secure_storage_provider.h"
#include "features/auth/providers/auth_notifier.h"
#include "features/vpn/providers/connection_notifier.h"
#include "features/vpn/providers/nodes_notifier.h"

namespace tarnvale {

TrayModel::TrayModel(state::Registry &registry, QObject *parent) : QObject(parent), m_registry(&registry) {
    // Must run before the first onAuthChanged(): the account check there compares the loaded
    // m_lastAccount with the signed-in user, and an entry loaded later would escape it.
    loadLast();
    m_authLink = state::HolderLink::follow(registry, authProvider, this, [this] { onAuthChanged(); });
    // Takes in the sign-in state that already holds, so a model built after a sign-in opens its
    // other two links without waiting for a change.
    onAuthChanged();
}

TrayModel::~TrayModel() = default;

std::shared_ptr<KeyValueStore> TrayModel::prefs() const {
    // The registry is held by a QPointer that turns null when the registry is destroyed; callers
    // therefore have to accept a null store.
    return m_registry ? m_registry->read(secureStorageProvider)->prefs() : nullptr;
}

VpnConnectionStatus TrayModel::status() const {
    // The connection holder exists only once someone signed in; before that nothing is connected.
    return m_connection ? m_connection->state().status : VpnConnectionStatus::disconnected;
}

void TrayModel::onAuthChanged() {
    if (!m_registry) {
        return;
    }
    AuthNotifier *auth = m_registry->read(authProvider).get();
    // A sign-out (not a new holder, which starts signed out): the next account must not be
    // offered this one's node.
    if (auth == m_auth && m_signedIn && std::holds_alternative<AuthStateUnauthenticated>(auth->state())) {
        forgetLast();
    }
    // Updated after the sign-out test, which needs the values of the previous call: set any
    // earlier, the pointers would match by definition and m_signedIn would already be false.
    m_auth = auth;
    m_signedIn = auth->isAuthenticated();
    // Another account than the one that used the node (its session ended without a sign-out
    // here, for example expired before this start): not this account's node to offer.
    if (const auto *user = std::get_if<AuthStateAuthenticated>(&auth->state());
        user && m_last && !m_lastAccount.isEmpty() && m_lastAccount != user->user.id) {
        // An entry without an account does not get here; it stays on offer and receives the
        // current account the next time rememberLast() runs while someone is signed in.
        forgetLast();
    }
    // The links are made once and outlive a sign-out, so followsConnection() stays true and a
    // later sign-in goes straight to the changed() below.
    if (m_signedIn && !m_connectionLink) {
        m_connectionLink = state::HolderLink::follow(*m_registry, connectionProvider, this, [this] { onConnectionChanged(); });
        m_nodesLink = state::HolderLink::follow(*m_registry, nodesProvider, this, [this] { onNodesChanged(); });
        // Nodes come first because onConnectionChanged() may call rememberLast(), which looks the
        // name up in m_nodes. Both handlers emit changed(), so this path returns without emitting
        // it again.
        onNodesChanged();
        onConnectionChanged();
        return;
    }
    emit changed();
}

void TrayModel::onConnectionChanged() {
    m_connection = m_registry ? m_registry->read(connectionProvider).get() : nullptr;
    // The request is remembered once it has reached connected; a failed attempt leaves the earlier
    // node in place.
    if (m_connection && m_connection->state().status == VpnConnectionStatus::connected && m_connection->desiredConnection()) {
        rememberLast(*m_connection->desiredConnection());
    }
    const std::optional<QString> error = m_connection ? m_connection->state().error : std::nullopt;
    // An error is raised when its text differs from the last one seen. No error, then "A" raises;
    // "A" again does not; after the error was cleared in between, "A" raises once more.
    const bool raised = error && error != m_lastError;
    // Stored before the signals go out, so a slot that leads back into this handler does not raise
    // the same text twice.
    m_lastError = error;
    emit changed();
    if (raised) {
        emit errorRaised(*error);
    }
}

void TrayModel::onNodesChanged() {
    m_nodes = m_registry ? m_registry->read(nodesProvider).get() : nullptr;
    if (m_last) {
        const QString name = nodeName(m_last->targetId);
        // An empty name means the list is not loaded or no longer holds the device; the stored
        // name is kept then, and a renamed node updates it.
        if (!name.isEmpty() && name != m_lastName) {
            m_lastName = name;
            rememberLast(*m_last);
        }
    }
    emit changed();
}

TrayModel::Icon TrayModel::icon() const {
    switch (status()) {
    case VpnConnectionStatus::connected:
        return Icon::connected;
    case VpnConnectionStatus::connecting:
    case VpnConnectionStatus::disconnecting:
        return Icon::connecting;
    case VpnConnectionStatus::disconnected:
        break;
    }
    return Icon::disconnected;
}

QString TrayModel::iconName() const {
    switch (icon()) {
    case Icon::connected:
        return QStringLiteral("tarnvale-connected");
    case Icon::connecting:
        return QStringLiteral("tarnvale-connecting");
    case Icon::disconnected:
        break;
    }
    return QStringLiteral("tarnvale-disconnected");
}

QString TrayModel::stateText() const {
    if (!m_signedIn) {
        return QStringLiteral("Signed out");
    }
    // The live list gives the name first. The remembered name stands in when it belongs to the
    // wanted device: with B wanted, A remembered and no list loaded, the result is empty and the
    // text becomes "Connecting…", not A's name.
    const auto target = [&]() -> QString {
        const std::optional<ConnectionRequest> desired = m_connection ? m_connection->desiredConnection() : std::nullopt;
        if (!desired) {
            return {};
        }
        const QString name = nodeName(desired->targetId);
        if (!name.isEmpty()) {
            return name;
        }
        return m_last && m_last->targetId == desired->targetId ? m_lastName : QString();
    };
    switch (status()) {
    case VpnConnectionStatus::connected: {
        const QString name = target();
        return name.isEmpty() ? QStringLiteral("Connected") : QStringLiteral("Connected to ") + name;
    }
    case VpnConnectionStatus::connecting: {
        const QString name = target();
        return name.isEmpty() ? QStringLiteral("Connecting…") : QStringLiteral("Connecting to ") + name + u'…';
    }
    case VpnConnectionStatus::disconnecting:
        return QStringLiteral("Disconnecting…");
    case VpnConnectionStatus::disconnected:
        break;
    }
    return QStringLiteral("Disconnected");
}

QString TrayModel::connectText() const {
    if (m_last && !m_lastName.isEmpty()) {
        return QStringLiteral("Connect to ") + m_lastName;
    }
    return QStringLiteral("Connect to last node");
}

bool TrayModel::canConnect() const { return m_signedIn && m_last && status() == VpnConnectionStatus::disconnected; }

bool TrayModel::canDisconnect() const {
    const VpnConnectionStatus now = status();
    // Connecting counts too, so an attempt that hangs can be cancelled from the tray.
    return m_signedIn && (now == VpnConnectionStatus::connected || now == VpnConnectionStatus::connecting);
}

void TrayModel::connectToLastNode() {
    if (!canConnect()) {
        return;
    }
    const ConnectionRequest last = *m_last;
    // The route mode the user keeps for the node now, as the node picker would use it.
    const QString route = m_registry->read(nodeRouteModeProvider)->routeModeForNode(last.targetId);
    runDetached(m_registry->read(connectionProvider)->connect(last.mode, route, last.sourceDeviceId, last.targetId,
                                                              last.targetType),
                lcVpn(), "connect from the tray");
}

void TrayModel::disconnect() {
    if (!canDisconnect()) {
        return;
    }
    runDetached(m_registry->read(connectionProvider)->disconnect(), lcVpn(), "disconnect from the tray");
}

// A missing flag counts as not shown, and without a store the answer is false. If reading or
// writing the flag throws, the answer is still true.
bool TrayModel::takeCloseNotice() {
    try {
        const std::shared_ptr<KeyValueStore> store = prefs();
        if (!store || store->getBool(closeNoticeKey).value_or(false)) {
            return false;
        }
        store->setBool(closeNoticeKey, true);
    } catch (const std::exception &e) {
        // Saying it once more next time beats not saying it.
        qCWarning(lcStorage) << "tray notice flag not saved:" << e.what();
    }
    return true;
}

// An empty result stands for "unknown". Owned nodes are searched before shared ones and groups, so
// a device listed twice gets the name of its first match.
QString TrayModel::nodeName(const QString &deviceId) const {
    if (!m_nodes) {
        return {};
    }
    const NodesState &nodes = m_nodes->state();
    if (!nodes.hasValue()) {
        return {};
    }
    const AvailableNodesResponse &all = nodes.value();
    for (const QList<AvailableNode> *list : {&all.owned, &all.shared}) {
        for (const AvailableNode &node : *list) {
            if (node.deviceId == deviceId) {
                return node.deviceName;
            }
        }
    }
    for (const GroupNodes &group : all.groups) {
        for (const AvailableNode &node : group.nodes) {
            if (node.deviceId == deviceId) {
                return node.deviceName;
            }
        }
    }
    return {};
}

void TrayModel::loadLast() {
    try {
        const std::shared_ptr<KeyValueStore> store = prefs();
        const std::optional<QString> text = store ? store->getString(lastConnectionKey) : std::nullopt;
        if (!text) {
            return;
        }
        const std::optional<json::Json> stored = json::parseUntrusted(text->toStdString());
        // Text that does not parse and JSON that is no request both end as an empty m_last, and
        // the entry is removed below. A store read that throws leaves the entry where it is.
        m_last = stored ? ConnectionRequest::fromStored(*stored) : std::nullopt;
        if (m_last && stored->contains("name") && (*stored)["name"].is_string()) {
            m_lastName = QString::fromStdString((*stored)["name"].get<std::string>());
        }
        if (m_last && stored->contains("account") && (*stored)["account"].is_string()) {
            m_lastAccount = QString::fromStdString((*stored)["account"].get<std::string>());
        }
        if (!m_last) {
            qCInfo(lcStorage) << "the tray's last node is unreadable; forgetting it";
            store->remove(lastConnectionKey);
        }
    } catch (const std::exception &e) {
        qCWarning(lcStorage) << "the tray's last node could not be loaded:" << e.what();
    }
}

void TrayModel::rememberLast(const ConnectionRequest &request) {
    // The name belongs to the old node: going from A to B without this, the lookup below would be
    // skipped and B would be stored under A's name.
    if (m_last && m_last->targetId != request.targetId) {
        m_lastName.clear();
    }
    if (m_lastName.isEmpty()) {
        m_lastName = nodeName(request.targetId);
    }
    if (const auto *user = m_auth ? std::get_if<AuthStateAuthenticated>(&m_auth->state()) : nullptr) {
        m_lastAccount = user->user.id;
    }
    json::Json stored = request.toJson();
    stored["name"] = m_lastName.toStdString();
    if (!m_lastAccount.isEmpty()) {
        stored["account"] = m_lastAccount.toStdString();
    }
    const QString text = QString::fromStdString(stored.dump());
    // Set before the write, so a store that fails still leaves the node on offer for this run.
    // request may refer to m_last itself, when onNodesChanged() passes it, so m_last must not be
    // reset earlier in this method.
    m_last = request;
    try {
        const std::shared_ptr<KeyValueStore> store = prefs();
        // This method can run repeatedly for one connection; comparing the text first spares the
        // store a write of what it already holds.
        if (store && store->getString(lastConnectionKey) != text) {
            store->setString(lastConnectionKey, text);
        }
    } catch (const std::exception &e) {
        qCWarning(lcStorage) << "the tray's last node was not saved:" << e.what();
    }
}

void TrayModel::forgetLast() {
    m_last.reset();
    m_lastName.clear();
    m_lastAccount.clear();
    try {
        if (const std::shared_ptr<KeyValueStore> store = prefs()) {
            store->remove(lastConnectionKey);
        }
    } catch (const std::exception &e) {
        qCWarning(lcStorage) << "the tray's last node was not removed:" << e.what();
    }
}

} // namespace tarnvale
