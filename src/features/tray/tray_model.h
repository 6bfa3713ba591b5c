#pragma once

#include "core/state/holder_link.h"
#include "core/state/registry.h"
#include "features/vpn/providers/connection_state.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

namespace tarnvale {

class AuthNotifier;
class ConnectionNotifier;
class KeyValueStore;
class NodesNotifier;

// What the tray icon and its menu show, without a tray: the state line, which of the three
// icons, and which actions make sense now. Follows the sign-in and connection holders, also
// across registry rebuilds, and remembers the last node connected to across restarts.
class TrayModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString stateText READ stateText NOTIFY changed)
    Q_PROPERTY(QString iconName READ iconName NOTIFY changed)
    Q_PROPERTY(QString connectText READ connectText NOTIFY changed)
    Q_PROPERTY(bool canConnect READ canConnect NOTIFY changed)
    Q_PROPERTY(bool canDisconnect READ canDisconnect NOTIFY changed)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
public:
    enum class Icon { disconnected, connecting, connected };

    // Where the last node lives in the key/value store.
    static inline const QString lastConnectionKey = QStringLiteral("tray_last_connection");
    static inline const QString closeNoticeKey = QStringLiteral("tray_close_notice_shown");

    explicit TrayModel(state::Registry &registry, QObject *parent = nullptr);
    ~TrayModel() override;

    [[nodiscard]] Icon icon() const;
    // "tarnvale-disconnected", "tarnvale-connecting" or "tarnvale-connected".
    [[nodiscard]] QString iconName() const;
    [[nodiscard]] QString stateText() const;
    [[nodiscard]] QString connectText() const;
    [[nodiscard]] bool canConnect() const;
    [[nodiscard]] bool canDisconnect() const;
    [[nodiscard]] bool signedIn() const { return m_signedIn; }
    [[nodiscard]] const std::optional<ConnectionRequest> &lastConnection() const { return m_last; }
    [[nodiscard]] QString lastNodeName() const { return m_lastName; }
    // True once someone signed in: only then does a connection holder (and maybe a tunnel) exist.
    [[nodiscard]] bool followsConnection() const { return m_connectionLink != nullptr; }

    // Connects again to the last node, with the route mode the user now keeps for it. Does
    // nothing unless canConnect(). Failures land in the connection state, as from the home screen.
    Q_INVOKABLE void connectToLastNode();
    Q_INVOKABLE void disconnect();

    // Whether closing the window should keep the app running in the tray: only while signed in
    // and when the desktop has a tray to come back from.
    [[nodiscard]] bool keepsRunningOnClose(bool trayAvailable) const { return trayAvailable && m_signedIn; }
    // True the first time only (remembered in the key/value store): the caller then says that
    // the app is still running.
    bool takeCloseNotice();

signals:
    void changed();
    // A connection error appeared (a failed connect, a drop): with the window hidden, the tray
    // is the only place that can say so.
    void errorRaised(const QString &message);

private:
    // Each reads only its own entry: while the registry rebuilds, the others may be mid-way.
    void onAuthChanged();
    void onConnectionChanged();
    void onNodesChanged();
    void loadLast();
    void rememberLast(const ConnectionRequest &request);
    void forgetLast();
    [[nodiscard]] QString nodeName(const QString &deviceId) const;
    [[nodiscard]] VpnConnectionStatus status() const;
    std::shared_ptr<KeyValueStore> prefs() const;

    QPointer<state::Registry> m_registry;
    std::unique_ptr<state::HolderLink> m_authLink;
    std::unique_ptr<state::HolderLink> m_connectionLink;
    std::unique_ptr<state::HolderLink> m_nodesLink;
    QPointer<AuthNotifier> m_auth;
    QPointer<ConnectionNotifier> m_connection;
    QPointer<NodesNotifier> m_nodes;
    bool m_signedIn = false;
    std::optional<ConnectionRequest> m_last;
    QString m_lastName;
    QString m_lastAccount; // whose node it is; empty when stored by an older version
    std::optional<QString> m_lastError;
};

} // namespace tarnvale
