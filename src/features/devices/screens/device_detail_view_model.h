#pragma once

#include "core/async/clock.h"
#include "core/state/registry.h"
#include "core/ui/notices.h"
#include "core/ui/pending_actions.h"
#include "features/devices/models/device.h"
#include "features/devices/services/node_status.h"

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace tarnvale {

class DevicesNotifier;

// One device's page: its name (renamed in place), platform, addresses, live connections,
// sharing, file sync entries, settings, firewall, and revoking it.
class DeviceDetailViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString deviceId READ deviceId WRITE setDeviceId NOTIFY changed)
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    Q_PROPERTY(QString name READ name NOTIFY changed)
    Q_PROPERTY(QString platformLine READ platformLine NOTIFY changed)
    Q_PROPERTY(QString appVersionLine READ appVersionLine NOTIFY changed)
    Q_PROPERTY(QString publicIpv4 READ publicIpv4 NOTIFY changed)
    Q_PROPERTY(QString localIpv4 READ localIpv4 NOTIFY changed)
    Q_PROPERTY(bool showNetwork READ showNetwork NOTIFY changed)
    Q_PROPERTY(QString meshIpv4 READ meshIpv4 NOTIFY changed)
    Q_PROPERTY(bool sharingAllowed READ sharingAllowed NOTIFY changed)
    Q_PROPERTY(bool nodeApproved READ nodeApproved NOTIFY changed)
    Q_PROPERTY(bool exitNodeCapable READ exitNodeCapable NOTIFY changed)
    Q_PROPERTY(bool preferLocalExit READ preferLocalExit NOTIFY changed)
    Q_PROPERTY(bool showLocalExit READ showLocalExit NOTIFY changed)
    Q_PROPERTY(bool showProxyTunnel READ showProxyTunnel NOTIFY changed)
    Q_PROPERTY(bool proxyTunnel READ proxyTunnel NOTIFY changed)
    Q_PROPERTY(bool isThisMachine READ isThisMachine NOTIFY changed)
    Q_PROPERTY(bool canHostFolders READ canHostFolders NOTIFY changed)
    // Told only when they change, so a refresh that brings the same rows rebuilds nothing.
    Q_PROPERTY(QString connectionsStatus READ connectionsStatus NOTIFY connectionsChanged)
    Q_PROPERTY(QVariantList connections READ connections NOTIFY connectionsChanged)
    // A fetch of the live sessions is running (the previous rows stay listed meanwhile).
    Q_PROPERTY(bool connectionsLoading READ connectionsLoading NOTIFY changed)
    // This machine while it serves as a node: what the node runtime knows, from the helper.
    Q_PROPERTY(bool showNode READ showNode NOTIFY changed)
    Q_PROPERTY(QString nodeStatus READ nodeStatus NOTIFY nodeChanged)
    Q_PROPERTY(QString nodeError READ nodeError NOTIFY nodeChanged)
    Q_PROPERTY(QVariantList nodePeers READ nodePeers NOTIFY nodeChanged)
    Q_PROPERTY(bool exitOn READ exitOn NOTIFY nodeChanged)
    Q_PROPERTY(QVariantList exitRows READ exitRows NOTIFY nodeChanged)
    Q_PROPERTY(QStringList exitWarnings READ exitWarnings NOTIFY nodeChanged)
    // The page is in view: only then are its live sessions refreshed.
    Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY shownChanged)
    Q_PROPERTY(bool nodePaused READ nodePaused NOTIFY changed)
    // "update" while a rename or a setting is saved, "revoke" while the device is revoked: their
    // controls are disabled meanwhile.
    Q_PROPERTY(QStringList busyKeys READ busyKeys NOTIFY changed)
public:
    // While shown, the live sessions are fetched again this often.
    static constexpr Millis connectionsRefreshPeriod{10000};

    explicit DeviceDetailViewModel(QObject *parent = nullptr);
    explicit DeviceDetailViewModel(state::Registry &registry, Notices *notices = nullptr, QObject *parent = nullptr);
    ~DeviceDetailViewModel() override;

    [[nodiscard]] QString deviceId() const { return m_deviceId; }
    void setDeviceId(const QString &id);
    [[nodiscard]] bool loaded() const { return m_device.has_value(); }
    [[nodiscard]] QString name() const { return m_device ? m_device->deviceName : QString(); }
    [[nodiscard]] QString platformLine() const;
    [[nodiscard]] QString appVersionLine() const;
    [[nodiscard]] QString publicIpv4() const { return m_device ? m_device->publicIpv4.value_or(QString()) : QString(); }
    [[nodiscard]] QString localIpv4() const { return m_device ? m_device->localIpv4.value_or(QString()) : QString(); }
    [[nodiscard]] bool showNetwork() const { return !publicIpv4().isEmpty() || !localIpv4().isEmpty(); }
    [[nodiscard]] QString meshIpv4() const { return m_device ? m_device->meshIpv4.value_or(QString()) : QString(); }
    [[nodiscard]] bool sharingAllowed() const { return m_device && m_device->isSharingAllowed; }
    [[nodiscard]] bool nodeApproved() const { return m_device && m_device->isNodeApproved; }
    [[nodiscard]] bool exitNodeCapable() const { return m_device && m_device->isExitNodeCapable; }
    [[nodiscard]] bool preferLocalExit() const { return m_device && m_device->preferLocalExitBreakout; }
    [[nodiscard]] bool showLocalExit() const { return m_device && showsLocalExitSwitch(m_device->platform); }
    [[nodiscard]] bool showProxyTunnel() const;
    [[nodiscard]] bool proxyTunnel() const { return m_proxyTunnel; }
    // Until the stored local device id is read, no device counts as this machine.
    [[nodiscard]] bool isThisMachine() const;
    [[nodiscard]] bool canHostFolders() const { return m_device && hostsFolders(isThisMachine(), m_device->platform); }
    // "loading" (nothing fetched yet), "error", "empty" or "loaded".
    [[nodiscard]] QString connectionsStatus() const { return m_connectionsStatus; }
    [[nodiscard]] bool connectionsLoading() const;
    [[nodiscard]] bool shown() const { return m_shown; }
    [[nodiscard]] bool showNode() const { return isThisMachine() && m_device->isNodeApproved; }
    // "loading" (nothing read yet), "error" (nothing read, the last read failed) or "loaded";
    // a failed read after a good one keeps what that one showed, and `nodeError` says why.
    [[nodiscard]] QString nodeStatus() const;
    [[nodiscard]] QString nodeError() const { return m_nodeError; }
    // Peers: name (the device's when known, else the start of its key), handshake, received, sent.
    [[nodiscard]] QVariantList nodePeers() const;
    [[nodiscard]] bool exitOn() const { return m_node && m_node->exit.enabled; }
    // NAT, IP forwarding, uplink and breakout: label, value, ok.
    [[nodiscard]] QVariantList exitRows() const;
    [[nodiscard]] QStringList exitWarnings() const;
    // Shown again: the live sessions at once, then every period and whenever this machine's
    // own session starts or ends. Put away: nothing until shown again.
    void setShown(bool shown);
    // Tiles: exit (globe icon), title, route, activity.
    [[nodiscard]] QVariantList connections() const { return m_connectionTiles; }

    // The rules behind the page, for a device's exact platform text.
    static bool showsLocalExitSwitch(const QString &platform);
    static bool showsProxyTunnelSwitch(bool thisMachine, const QString &platform, bool localSettingsLoaded);
    static bool hostsFolders(bool thisMachine, const QString &platform);
    // "<1m", "12m", "1h 2m".
    static QString durationText(qint64 seconds);
    // "0 B", "1.5 KB", "10 KB", up to TB.
    static QString byteText(qint64 bytes);
    static QVariantMap connectionTile(const DeviceActiveConnection &connection);

    Q_INVOKABLE void setNodeApproved(bool on);
    Q_INVOKABLE void setExitNodeCapable(bool on);
    Q_INVOKABLE void setSharingAllowed(bool on);
    Q_INVOKABLE void setPreferLocalExit(bool on);
    Q_INVOKABLE void setProxyTunnel(bool on);
    Q_INVOKABLE void refreshConnections();
    // Puts the mesh address on the clipboard and says so.
    Q_INVOKABLE void copyMeshIp();
    // The device as the share sheet takes it (id and name).
    Q_INVOKABLE QVariantMap shareTarget() const;

    // Sends the trimmed name; a blank one sends nothing and gives false (editing goes on).
    Q_INVOKABLE bool saveName(const QString &text);
    // Revokes the device, then leaves for the device list.
    Q_INVOKABLE void revoke();
    // This machine's node waits for the user after a cancelled admin prompt.
    [[nodiscard]] bool nodePaused() const;
    Q_INVOKABLE void resumeNode();

    QCoro::Task<> revokeAndClose();

    [[nodiscard]] QStringList busyKeys() const { return m_pending.keys(); }

signals:
    void changed();
    void shownChanged();
    void connectionsChanged();
    void nodeChanged();

private:
    void follow();
    void updateConnections();
    void startConnectionsTimer();
    void refreshNode();
    QCoro::Task<> readNode();
    void attach();
    void update(const char *key, bool on);
    [[nodiscard]] bool lanGatewayOn() const;
    QCoro::Task<> loadLocalSettings();
    [[nodiscard]] std::shared_ptr<DevicesNotifier> notifier() const;

    QPointer<state::Registry> m_registry;
    QPointer<Notices> m_notices;
    std::optional<QString> m_localDeviceId;
    bool m_proxyTunnel = false;
    bool m_localLoaded = false;
    state::Subscription m_connectionsWatch;
    PendingActions m_pending{[this] { emit changed(); }};
    QPointer<DevicesNotifier> m_followed;
    QMetaObject::Connection m_followConnection;
    QMetaObject::Connection m_sessionConnection;
    bool m_shown = true;
    QString m_connectionsStatus = QStringLiteral("loading");
    QVariantList m_connectionTiles;
    std::unique_ptr<Timer> m_connectionsTimer;
    std::optional<NodeStatus> m_node;
    QHash<QString, QString> m_peerNames; // device names by public key
    QString m_nodeError;
    bool m_nodeReading = false;
    bool m_nodeDeclined = false; // the admin prompt was refused: no more reads on this page
    bool m_nodeShown = false;
    state::Subscription m_rebuilt;
    state::Subscription m_nodeRebuilt;
    QMetaObject::Connection m_nodeConnection;
    QString m_deviceId;
    std::optional<Device> m_device;
};

} // namespace tarnvale
