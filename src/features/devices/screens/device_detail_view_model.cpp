#include "features/devices/screens/device_detail_view_model.h"

#include "core/async/detached.h"
#include "core/logging/categories.h"
#include "core/ui/app_scope.h"
#include "features/devices/providers/devices_notifier.h"

namespace tarnvale {

DeviceDetailViewModel::DeviceDetailViewModel(QObject *parent) : QObject(parent) {
    if (AppScope *scope = AppScope::current()) {
        m_registry = &scope->registry();
        m_rebuilt = m_registry->listen(devicesProvider, [this] { follow(); });
    }
}

DeviceDetailViewModel::DeviceDetailViewModel(state::Registry &registry, QObject *parent)
    : QObject(parent), m_registry(&registry) {
    m_rebuilt = registry.listen(devicesProvider, [this] { follow(); });
}

std::shared_ptr<DevicesNotifier> DeviceDetailViewModel::notifier() const {
    return m_registry ? m_registry->read(devicesProvider) : nullptr;
}

void DeviceDetailViewModel::setDeviceId(const QString &id) {
    if (id == m_deviceId) {
        return;
    }
    m_deviceId = id;
    follow();
}

void DeviceDetailViewModel::follow() {
    const std::shared_ptr<DevicesNotifier> current = notifier();
    if (current.get() != m_followed.data()) {
        disconnect(m_followConnection);
        m_followed = current.get();
        if (current) {
            m_followConnection = connect(current.get(), &DevicesNotifier::stateChanged, this, [this] { follow(); });
        }
    }
    // Only the loaded list shows the device; anything else shows progress until a fetch lands.
    std::optional<Device> device;
    if (const QList<Device> *listed = current ? current->loadedDevices() : nullptr) {
        for (const Device &entry : *listed) {
            if (entry.id == m_deviceId) {
                device = entry;
                break;
            }
        }
    }
    if (device != m_device) {
        m_device = std::move(device);
        emit changed();
    }
}

QString DeviceDetailViewModel::platformLine() const {
    if (!m_device) {
        return {};
    }
    if (m_device->platformVersion && !m_device->platformVersion->isEmpty()) {
        return m_device->platform + QLatin1Char(' ') + *m_device->platformVersion;
    }
    return m_device->platform;
}

QString DeviceDetailViewModel::appVersionLine() const {
    return m_device && m_device->appVersion ? QStringLiteral("App version: ") + *m_device->appVersion : QString();
}

bool DeviceDetailViewModel::saveName(const QString &text) {
    const QString trimmed = text.trimmed();
    const auto current = notifier();
    if (trimmed.isEmpty() || !current) {
        return false;
    }
    const json::OrderedJson fields{{"device_name", trimmed.toStdString()}};
    runDetached(current->updateDevice(m_deviceId, fields), lcDevices(), "device rename");
    return true;
}

void DeviceDetailViewModel::revoke() { runDetached(revokeAndClose(), lcDevices(), "device revoke"); }

QCoro::Task<> DeviceDetailViewModel::revokeAndClose() {
    QPointer self(this);
    const auto current = notifier();
    if (!current) {
        co_return;
    }
    co_await current->revokeDevice(m_deviceId);
    if (self) {
        if (AppScope *scope = AppScope::current()) {
            scope->go(QStringLiteral("/devices"));
        }
    }
}

} // namespace tarnvale
