/*
 * Fetches the list of available nodes and remembers a route mode for each device. A fetch moves
 * the state from loading to either data or an error, and listeners are signalled when the state
 * differs from the last one. Route modes are read from the key/value store once, on construction,
 * and answered from memory afterwards; a change goes to the store first and then to memory.
 */
#include "features/vpn/providers/nodes_notifier.h"

#include "core/api/api_client_provider.h"
#include "core/api/api_exception.h"
#include "core/logging/categories.h"
#include "core/state/account_session.h"
#include "core/storage/secure_storage_provider.h"

#include <QPointer>

namespace tarnvale {

const state::Provider<NodesNotifier> nodesProvider("nodesProvider", [](state::Ref &ref) {
    // The value is not used; watching it ties the notifier to the account session.
    ref.watch(accountSessionProvider);
    return std::make_shared<NodesNotifier>(ref.watch(apiClientProvider));
});

const state::Provider<NodeRouteModeNotifier> nodeRouteModeProvider("nodeRouteModeProvider", [](state::Ref &ref) {
    std::shared_ptr<SecureStorage> storage = ref.watch(secureStorageProvider);
    // A function is passed instead of the store, so the store is looked up at each load and each
    // write.
    return std::make_shared<NodeRouteModeNotifier>([storage] { return storage->prefs(); });
});

NodesNotifier::NodesNotifier(std::shared_ptr<ApiClient> api) : m_api(std::move(api)) {}

void NodesNotifier::setState(NodesState state) {
    if (state == m_state) {
        return;
    }
    m_state = std::move(state);
    emit stateChanged();
}

QCoro::Task<> NodesNotifier::fetch() {
    QPointer self(this);
    auto api = m_api;
    setState(NodesState::loading());
    // The result is gathered in a local, so the object is touched again only after the check on
    // self.
    NodesState outcome = NodesState::loading();
    try {
        outcome = NodesState::data(AvailableNodesResponse::fromJson(co_await api->get(QStringLiteral("/nodes/available"))));
    } catch (const ApiException &e) {
        outcome = NodesState::error(e.message());
    } catch (const std::exception &e) {
        outcome = NodesState::error(QString::fromUtf8(e.what()));
    }
    if (self) {
        setState(std::move(outcome));
    }
}

NodeRouteModeNotifier::NodeRouteModeNotifier(std::function<std::shared_ptr<KeyValueStore>()> prefs)
    : m_prefs(std::move(prefs)) {
    load();
}

void NodeRouteModeNotifier::load() {
    try {
        const std::shared_ptr<KeyValueStore> store = m_prefs();
        // A store without a version counts as 0 and so as an older layout.
        const qint64 version = store->getInt(versionKey).value_or(0);
        QHash<QString, QString> modes;
        const QStringList keys = store->keys();
        for (const QString &key : keys) {
            // The version key itself begins with the prefix; without this test it would be taken
            // for the mode of a device called "prefs_version".
            if (!key.startsWith(keyPrefix) || key == versionKey) {
                continue;
            }
            if (version < layoutVersion) {
                store->remove(key); // older layouts are discarded once
                continue;
            }
            const std::optional<QString> mode = store->getString(key);
            // An absent or unknown value is left out of the map, so that device reads as "auto".
            if (mode == QStringLiteral("auto") || mode == QStringLiteral("hub") || mode == QStringLiteral("direct")) {
                modes.insert(key.mid(keyPrefix.size()), *mode);
            }
        }
        // Written after the loop, so if a removal throws, the old version stays and the next load
        // tries again.
        store->setInt(versionKey, layoutVersion);
        m_modes = std::move(modes);
    } catch (const std::exception &e) {
        qCWarning(lcStorage) << "route modes could not be loaded:" << e.what();
    }
}

QString NodeRouteModeNotifier::routeModeForNode(const QString &deviceId) const {
    return m_modes.value(deviceId, QStringLiteral("auto"));
}

void NodeRouteModeNotifier::setRouteMode(const QString &deviceId, const QString &mode) {
    const QString normalised =
        (mode == QStringLiteral("direct") || mode == QStringLiteral("hub")) ? mode : QStringLiteral("auto");
    // If the store throws, neither the map nor the listeners see a mode that was not saved.
    m_prefs()->setString(keyPrefix + deviceId, normalised);
    m_modes.insert(deviceId, normalised);
    emit stateChanged();
}

} // namespace tarnvale
