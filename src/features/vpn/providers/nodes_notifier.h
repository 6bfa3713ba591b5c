#pragma once

#include "core/api/api_client.h"
#include "core/state/loadable.h"
#include "core/state/registry.h"
#include "core/storage/key_value_store.h"
#include "features/vpn/models/available_node.h"

#include <QHash>
#include <QObject>

#include <functional>

namespace tarnvale {

using NodesState = Loadable<AvailableNodesResponse>;

// The nodes the user can connect to, as the backend lists them.
class NodesNotifier : public QObject {
    Q_OBJECT
public:
    explicit NodesNotifier(std::shared_ptr<ApiClient> api);
    [[nodiscard]] const NodesState &state() const { return m_state; }
    // Never raises; the outcome is in the state.
    QCoro::Task<> fetch();

signals:
    void stateChanged();

private:
    void setState(NodesState state);
    std::shared_ptr<ApiClient> m_api;
    NodesState m_state = NodesState::loading();
};

// How the app routes to each node, kept per device in the key/value store.
class NodeRouteModeNotifier : public QObject {
    Q_OBJECT
public:
    static inline const QString keyPrefix = QStringLiteral("node_route_mode_");
    static inline const QString versionKey = QStringLiteral("node_route_mode_prefs_version");
    static constexpr qint64 layoutVersion = 3;

    // Loads the stored modes at once (older layouts are discarded, once).
    explicit NodeRouteModeNotifier(std::function<std::shared_ptr<KeyValueStore>()> prefs);

    [[nodiscard]] const QHash<QString, QString> &state() const { return m_modes; }
    // The stored mode, or "auto".
    [[nodiscard]] QString routeModeForNode(const QString &deviceId) const;
    // "direct" and "hub" stay; any other word is stored as "auto".
    void setRouteMode(const QString &deviceId, const QString &mode);

signals:
    void stateChanged();

private:
    void load();
    std::function<std::shared_ptr<KeyValueStore>()> m_prefs;
    QHash<QString, QString> m_modes;
};

extern const state::Provider<NodesNotifier> nodesProvider;
extern const state::Provider<NodeRouteModeNotifier> nodeRouteModeProvider;

} // namespace tarnvale
