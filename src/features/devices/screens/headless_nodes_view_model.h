#pragma once

#include "core/state/holder_link.h"
#include "core/state/registry.h"
#include "core/ui/keyed_rows_model.h"
#include "features/devices/models/device.h"
#include "features/devices/providers/bridge_provider.h"

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace tarnvale {

class DevicesNotifier;

// The account's headless nodes (exactly "linux" and "active") and what each may pair with.
// A reload keeps the rows until its answer is in.
class HeadlessNodesViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool show READ show NOTIFY changed)
    Q_PROPERTY(QVariantList nodes READ nodes NOTIFY changed)
    Q_PROPERTY(QAbstractItemModel *nodeRows READ nodeRows CONSTANT)
public:
    explicit HeadlessNodesViewModel(QObject *parent = nullptr);
    explicit HeadlessNodesViewModel(state::Registry &registry, QObject *parent = nullptr);
    ~HeadlessNodesViewModel() override;

    [[nodiscard]] bool show() const { return !m_rows.rows().isEmpty(); }
    // Maps with id, deviceName, platform, isOnline (as the device picker takes them).
    [[nodiscard]] QVariantList nodes() const { return m_rows.rows(); }
    [[nodiscard]] QAbstractItemModel *nodeRows() { return &m_rows; }
    // Every other active device in list order, in the same form.
    Q_INVOKABLE QVariantList candidates(const QString &nodeId) const;

    static bool isHeadlessNode(const Device &device);

signals:
    void changed();

private:
    void follow();
    QPointer<state::Registry> m_registry;
    std::unique_ptr<state::HolderLink> m_link;
    QPointer<DevicesNotifier> m_holder;
    QList<Device> m_devices; // the holder's last loaded list
    KeyedRowsModel m_rows;
};


// One node's remote bridge: status, switch, partner and how it reaches the partner.
class BridgeRowViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString deviceId READ deviceId WRITE setDeviceId NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY changed)
    Q_PROPERTY(bool statusIsError READ statusIsError NOTIFY changed)
    Q_PROPERTY(bool hasPair READ hasPair NOTIFY changed)
    Q_PROPERTY(QString pairId READ pairId NOTIFY changed)
    Q_PROPERTY(QString pairButtonText READ pairButtonText NOTIFY changed)
    Q_PROPERTY(QString connectionText READ connectionText NOTIFY changed)
    Q_PROPERTY(bool viaHub READ viaHub NOTIFY changed)
    Q_PROPERTY(QString hubsStatus READ hubsStatus NOTIFY hubsChanged)
    Q_PROPERTY(QVariantList hubs READ hubs NOTIFY hubsChanged)
public:
    explicit BridgeRowViewModel(QObject *parent = nullptr);
    explicit BridgeRowViewModel(state::Registry &registry, QObject *parent = nullptr);
    ~BridgeRowViewModel() override;

    [[nodiscard]] QString deviceId() const { return m_deviceId; }
    void setDeviceId(const QString &id);
    [[nodiscard]] bool loading() const;
    [[nodiscard]] bool enabled() const;
    [[nodiscard]] QString statusLine() const;
    [[nodiscard]] bool statusIsError() const;
    [[nodiscard]] bool hasPair() const;
    [[nodiscard]] QString pairId() const;
    [[nodiscard]] QString pairButtonText() const;
    [[nodiscard]] QString connectionText() const;
    [[nodiscard]] bool viaHub() const;
    // "loading", "error" or "loaded".
    [[nodiscard]] QString hubsStatus() const { return m_hubsStatus; }
    // Maps with id, title, line.
    [[nodiscard]] QVariantList hubs() const;

    static QString statusLineOf(const BridgeState &state);
    static QString connectionTextOf(const BridgeState &state);

    // The connection picker's direct entries, from the state as it is now: enabled, line, current.
    Q_INVOKABLE QVariantMap directChoice(bool ipv6) const;
    // Whether the hub entry (empty id: the default hub) is the current choice.
    Q_INVOKABLE bool hubIsCurrent(const QString &hubId) const;
    Q_INVOKABLE void setEnabled(bool on);
    Q_INVOKABLE void disconnectBridge();
    Q_INVOKABLE void setPair(const QString &partnerId);
    Q_INVOKABLE void clearPair();
    Q_INVOKABLE void setDirect(bool ipv6);
    // Empty: the default hub.
    Q_INVOKABLE void setRelayHub(const QString &hubId);
    Q_INVOKABLE void loadHubs();

signals:
    void changed();
    void hubsChanged();

private:
    [[nodiscard]] std::shared_ptr<BridgeNotifier> holder() const;
    QCoro::Task<> fetchHubs();

    QPointer<state::Registry> m_registry;
    QString m_deviceId;
    std::optional<state::Provider<BridgeNotifier>> m_provider;
    std::unique_ptr<state::HolderLink> m_link;
    QString m_hubsStatus = QStringLiteral("loading");
    QVariantList m_hubs;
    bool m_hubsRequested = false;
};

// One node's auto-connect target.
class PairingRowViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString deviceId READ deviceId WRITE setDeviceId NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool hasTarget READ hasTarget NOTIFY changed)
    Q_PROPERTY(QString targetName READ targetName NOTIFY changed)
    Q_PROPERTY(bool targetOnline READ targetOnline NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
public:
    explicit PairingRowViewModel(QObject *parent = nullptr);
    explicit PairingRowViewModel(state::Registry &registry, QObject *parent = nullptr);
    ~PairingRowViewModel() override;

    [[nodiscard]] QString deviceId() const { return m_deviceId; }
    void setDeviceId(const QString &id);
    [[nodiscard]] bool loading() const;
    [[nodiscard]] bool hasTarget() const;
    [[nodiscard]] QString targetName() const;
    [[nodiscard]] bool targetOnline() const;
    [[nodiscard]] QString error() const;

    Q_INVOKABLE void setTarget(const QString &targetId);
    Q_INVOKABLE void clear();
    // The target dials into this node instead.
    Q_INVOKABLE void flip();
    QCoro::Task<> flipTarget();

signals:
    void changed();

private:
    [[nodiscard]] std::shared_ptr<AutoConnectNotifier> holder() const;

    QPointer<state::Registry> m_registry;
    QString m_deviceId;
    std::optional<state::Provider<AutoConnectNotifier>> m_provider;
    std::unique_ptr<state::HolderLink> m_link;
};

} // namespace tarnvale
