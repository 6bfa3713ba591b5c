#pragma once

#include "core/state/registry.h"
#include "features/devices/models/device.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <optional>

namespace tarnvale {

class DevicesNotifier;

// One device's page: its name (renamed in place), platform, addresses, and revoking it.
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
public:
    explicit DeviceDetailViewModel(QObject *parent = nullptr);
    explicit DeviceDetailViewModel(state::Registry &registry, QObject *parent = nullptr);

    [[nodiscard]] QString deviceId() const { return m_deviceId; }
    void setDeviceId(const QString &id);
    [[nodiscard]] bool loaded() const { return m_device.has_value(); }
    [[nodiscard]] QString name() const { return m_device ? m_device->deviceName : QString(); }
    [[nodiscard]] QString platformLine() const;
    [[nodiscard]] QString appVersionLine() const;
    [[nodiscard]] QString publicIpv4() const { return m_device ? m_device->publicIpv4.value_or(QString()) : QString(); }
    [[nodiscard]] QString localIpv4() const { return m_device ? m_device->localIpv4.value_or(QString()) : QString(); }
    [[nodiscard]] bool showNetwork() const { return !publicIpv4().isEmpty() || !localIpv4().isEmpty(); }

    // Sends the trimmed name; a blank one sends nothing and gives false (editing goes on).
    Q_INVOKABLE bool saveName(const QString &text);
    // Revokes the device, then leaves for the device list.
    Q_INVOKABLE void revoke();

    QCoro::Task<> revokeAndClose();

signals:
    void changed();

private:
    void follow();
    [[nodiscard]] std::shared_ptr<DevicesNotifier> notifier() const;

    QPointer<state::Registry> m_registry;
    QPointer<DevicesNotifier> m_followed;
    QMetaObject::Connection m_followConnection;
    state::Subscription m_rebuilt;
    QString m_deviceId;
    std::optional<Device> m_device;
};

} // namespace tarnvale
