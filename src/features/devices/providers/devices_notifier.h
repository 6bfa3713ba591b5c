#pragma once

#include "core/api/api_client.h"
#include "core/async/clock.h"
#include "core/state/registry.h"
#include "core/storage/secure_storage.h"
#include "features/devices/models/device.h"
#include "features/devices/providers/devices_state.h"
#include "features/devices/services/address_detection.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace tarnvale {

// The account's devices: lists, registers, re-keys, renames, reconfigures and revokes them,
// finds this machine among them and sends its heartbeat.
class DevicesNotifier : public QObject {
    Q_OBJECT
public:
    static inline const QString platformName = QStringLiteral("linux");
    static inline const QString appVersion = QStringLiteral("1.0.0");
    using AddressDetector = std::function<std::optional<QString>()>;

    // While no device of the account is this machine, the heartbeat looks for one at most this
    // often (every tick would list all devices every 3 seconds for nothing).
    static constexpr Millis unmatchedRecheck{30000};

    // Without a clock the heartbeat looks on every tick.
    DevicesNotifier(std::shared_ptr<ApiClient> api, std::shared_ptr<SecureStorage> storage,
                    std::shared_ptr<Clock> clock = nullptr);

    [[nodiscard]] const DevicesState &state() const { return m_state; }
    // The listed devices while loaded, else none.
    [[nodiscard]] const QList<Device> *loadedDevices() const;

    // Never raises; the outcome is in the state.
    QCoro::Task<> fetchDevices();
    // A backend failure sets the error state and gives none; other failures are raised.
    QCoro::Task<std::optional<Device>> registerDevice(QString deviceName, QString platformVersion);
    QCoro::Task<std::optional<Device>> reauthorizeDevice(QString deviceId);
    QCoro::Task<> revokeDevice(QString deviceId);
    QCoro::Task<> updateDevice(QString deviceId, json::OrderedJson fields);

    // Never raise: failures are logged and leave the state alone.
    QCoro::Task<> heartbeat(QString deviceId);
    QCoro::Task<bool> heartbeatLocalDevice();

    // This machine's own VPN session started or ended, so the live sessions listed for a
    // device may have changed (told by the VPN feature, which sits above this one).
    void noteLocalSessionChanged() { emit localSessionChanged(); }

    // Where the heartbeat's addresses come from; the machine's interfaces unless replaced.
    void setAddressDetectors(AddressDetector physicalIPv4, AddressDetector publicIPv6);

    // Internal steps, public for the heartbeat loop and tests.
    QCoro::Task<QList<Device>> fetchDevicesFromApi();
    QCoro::Task<std::optional<QString>> resolveAndPersistLocalDevice(QList<Device> devices);
    QCoro::Task<std::optional<QString>> resolveLocalDeviceId();
    QCoro::Task<> syncLocalDevicePublicKey(QString deviceId);
    QCoro::Task<Device> updateDeviceKeys(QString deviceId, QString publicKey);

signals:
    void stateChanged();
    void localSessionChanged();

private:
    void setState(DevicesState state);
    // Replaces the listed device with the same id in a copy of the current list.
    void replaceListed(const Device &device);

    std::shared_ptr<ApiClient> m_api;
    std::shared_ptr<SecureStorage> m_storage;
    std::shared_ptr<Clock> m_clock;
    std::optional<Millis> m_unmatchedUntil; // monotonic time of the next look for this machine
    // The LAN IPv4 and the public IPv6 address, from one look at the interfaces.
    std::function<DetectedAddresses()> m_detectAddresses;
    DevicesState m_state = DevicesStateLoading{};
};

// This machine among `devices`: the stored id wins whatever its key; else the one device with
// this machine's key (two with the same key give none).
std::optional<Device> selectLocalDeviceMatch(const QList<Device> &devices, const QString &publicKey,
                                             const QString &storedId);

extern const state::Provider<DevicesNotifier> devicesProvider;
// This machine's device in the loaded list (by stored id, else by stored key), recomputed on
// every change of the devices state.
extern const state::AsyncProvider<std::optional<Device>> localDeviceProvider;
// The live sessions using one device; dropped when nothing watches it.
extern const state::AsyncProviderFamily<QList<DeviceActiveConnection>, QString> deviceActiveConnectionsProvider;

} // namespace tarnvale
