/*
 * Holds the account's device list as one state value and finds this machine in it. An operation
 * talks to the backend, updates this machine's id and key in secure storage where they are
 * concerned, and then publishes a whole new state through setState(), whose signal makes
 * localDeviceProvider look this machine up again. That lookup reads storage, so storage is written
 * before the list is published. Coroutines may outlive the notifier: they copy the shared api and
 * storage pointers before their first wait and test a QPointer before touching members after one.
 */
#include "features/devices/providers/devices_notifier.h"

#include "core/api/api_client_provider.h"
#include "core/api/api_path.h"
#include "core/async/clock_provider.h"
#include "core/logging/categories.h"
#include "core/state/account_session.h"
#include "core/storage/secure_storage_provider.h"
#include "features/devices/services/address_detection.h"

#include <QPointer>

namespace tarnvale {

const state::Provider<DevicesNotifier> devicesProvider("devicesProvider", [](state::Ref &ref) {
    // The value is not used: watching it ties the notifier to the account session, as the list
    // belongs to one account.
    ref.watch(accountSessionProvider);
    auto notifier = std::make_shared<DevicesNotifier>(ref.watch(apiClientProvider), ref.watch(secureStorageProvider),
                                                      ref.read(clockProvider));
    // The local device follows every change of the list, except the start of a reload: this
    // machine's device stays until the new answer is in, so nothing flips to "not registered"
    // for the length of a request.
    QPointer<state::Registry> registry(&ref.registry());
    // The notifier's own connection holds this lambda, so capturing the shared_ptr would keep the
    // notifier alive for good. The raw pointer stays valid because Qt drops the connection when
    // the sender is destroyed.
    DevicesNotifier *holder = notifier.get();
    QObject::connect(holder, &DevicesNotifier::stateChanged, registry.data(), [registry, holder] {
        if (registry && !std::holds_alternative<DevicesStateLoading>(holder->state())) {
            registry->invalidate(localDeviceProvider);
        }
    });
    return notifier;
});

namespace {
// Takes the list and the storage by value, since the task may go on after the provider's callback
// has returned. No list (loading or error) gives no device. The stored key is tried when the
// stored id is missing, empty or not in the list.
QCoro::Task<std::optional<Device>> lookUpLocalDevice(std::optional<QList<Device>> devices,
                                                     std::shared_ptr<SecureStorage> storage) {
    if (!devices) {
        co_return std::nullopt;
    }
    if (const auto id = co_await storage->getLocalDeviceId(); id && !id->isEmpty()) {
        for (const Device &device : *devices) {
            if (device.id == *id) {
                co_return device;
            }
        }
    }
    if (const auto key = co_await storage->getLocalDevicePublicKey(); key && !key->isEmpty()) {
        for (const Device &device : *devices) {
            if (device.publicKey == *key) {
                co_return device;
            }
        }
    }
    co_return std::nullopt;
}
} // namespace

const state::AsyncProvider<std::optional<Device>> localDeviceProvider(
    "localDeviceProvider", [](state::Ref &ref) -> QCoro::Task<std::optional<Device>> {
        const auto notifier = ref.watch(devicesProvider);
        // The pointer leads into the notifier's state, which the next setState() replaces, so the
        // list is copied before the task can wait.
        const QList<Device> *listed = notifier->loadedDevices();
        return lookUpLocalDevice(listed ? std::optional(*listed) : std::nullopt, ref.read(secureStorageProvider));
    });

// The inner lambda captures nothing and takes its values as parameters: a coroutine copies its
// parameters into its frame, while captures would die with the temporary closure at the first
// wait. A null body counts as no sessions, and any other body that is not a list raises a
// FormatError.
const state::AsyncProviderFamily<QList<DeviceActiveConnection>, QString> deviceActiveConnectionsProvider(
    "deviceActiveConnectionsProvider",
    [](state::Ref &ref, QString deviceId) -> QCoro::Task<QList<DeviceActiveConnection>> {
        ref.watch(accountSessionProvider);
        const auto api = ref.read(apiClientProvider);
        // The path is built inside the task, so an id no path can carry fails this entry only.
        return [](std::shared_ptr<ApiClient> client, QString id) -> QCoro::Task<QList<DeviceActiveConnection>> {
            const QString at = apiPath(QStringLiteral("/devices/{}/active-connections"), {id});
            const json::Json body = co_await client->get(at);
            QList<DeviceActiveConnection> connections;
            if (body.is_null()) {
                co_return connections;
            }
            if (!body.is_array()) {
                throw json::FormatError("active connections", "expected a list");
            }
            for (const auto &element : body) {
                connections.append(DeviceActiveConnection::fromJson(element));
            }
            co_return connections;
        }(api, deviceId);
    },
    true);

// A stored id that is not listed falls through to the key, so a stale id does not hide this
// machine. Example: A and B both hold key K. With storedId B the answer is B; with an unknown
// storedId the second hit on K gives none. If A alone holds K, the same call gives A.
std::optional<Device> selectLocalDeviceMatch(const QList<Device> &devices, const QString &publicKey,
                                             const QString &storedId) {
    if (!storedId.isEmpty()) {
        for (const Device &device : devices) {
            if (device.id == storedId) {
                return device;
            }
        }
    }
    if (publicKey.isEmpty()) {
        return std::nullopt;
    }
    std::optional<Device> match;
    for (const Device &device : devices) {
        if (device.publicKey == publicKey) {
            if (match) {
                return std::nullopt; // shared by two devices: neither is surely this machine
            }
            match = device;
        }
    }
    return match;
}

DevicesNotifier::DevicesNotifier(std::shared_ptr<ApiClient> api, std::shared_ptr<SecureStorage> storage,
                                 std::shared_ptr<Clock> clock)
    : m_api(std::move(api)), m_storage(std::move(storage)), m_clock(std::move(clock)), m_detectAddresses(detectAddresses) {}

// Replaces both sources together. An empty function means no address of that kind, not a return to
// the default detection.
void DevicesNotifier::setAddressDetectors(AddressDetector physicalIPv4, AddressDetector publicIPv6) {
    m_detectAddresses = [physicalIPv4 = std::move(physicalIPv4), publicIPv6 = std::move(publicIPv6)] {
        return DetectedAddresses{physicalIPv4 ? physicalIPv4() : std::nullopt, publicIPv6 ? publicIPv6() : std::nullopt};
    };
}

const QList<Device> *DevicesNotifier::loadedDevices() const {
    const auto *loaded = std::get_if<DevicesStateLoaded>(&m_state);
    return loaded ? &loaded->devices : nullptr;
}

// An equal state is dropped without a signal. Heartbeats end up here too, so one that brings no
// new address causes no new lookup of the local device.
void DevicesNotifier::setState(DevicesState state) {
    if (state == m_state) {
        return;
    }
    m_state = std::move(state);
    emit stateChanged();
}

// Keeps the order of the list. Without a loaded list it does nothing, so a late answer cannot turn
// a loading or error state into a loaded one. An id that is not listed leaves an equal copy, which
// setState() drops.
void DevicesNotifier::replaceListed(const Device &device) {
    const QList<Device> *listed = loadedDevices();
    if (!listed) {
        return;
    }
    QList<Device> copy = *listed;
    for (Device &entry : copy) {
        if (entry.id == device.id) {
            entry = device;
            break;
        }
    }
    setState(DevicesStateLoaded{std::move(copy)});
}

QCoro::Task<QList<Device>> DevicesNotifier::fetchDevicesFromApi() {
    auto api = m_api;
    const json::Json body = co_await api->get(QStringLiteral("/devices"));
    co_return devicesFromJson(body);
}

// The outcome is gathered first and published once at the end, behind one test that the notifier
// still exists. This machine is matched before the list is shown, so a failure in that step, such
// as a refused key update, gives the error state even though the list itself arrived.
QCoro::Task<> DevicesNotifier::fetchDevices() {
    QPointer self(this);
    setState(DevicesStateLoading{});
    DevicesState outcome = DevicesStateLoading{};
    try {
        QList<Device> devices = co_await fetchDevicesFromApi();
        if (!self) {
            co_return;
        }
        co_await resolveAndPersistLocalDevice(devices);
        outcome = DevicesStateLoaded{std::move(devices)};
    } catch (const ApiException &e) {
        outcome = DevicesStateError{e.message()};
    } catch (const std::exception &e) {
        outcome = DevicesStateError{QString::fromUtf8(e.what())};
    }
    if (self) {
        setState(std::move(outcome));
    }
}

// Saves the match, so later lookups can go by id. A match with a different key can only come from
// the stored id; it gets this machine's key on the backend before anything is saved, and if that
// update throws, the saved device stays as it was.
QCoro::Task<std::optional<QString>> DevicesNotifier::resolveAndPersistLocalDevice(QList<Device> devices) {
    QPointer self(this);
    auto storage = m_storage;
    const LocalDeviceIdentity identity = co_await storage->getOrCreateLocalDeviceIdentity();
    const QString storedId = (co_await storage->getLocalDeviceId()).value_or(QString());
    std::optional<Device> match = selectLocalDeviceMatch(devices, identity.publicKey, storedId);
    if (!match || !self) {
        co_return std::nullopt;
    }
    Device device = *match;
    if (device.publicKey != identity.publicKey) {
        device = co_await updateDeviceKeys(device.id, identity.publicKey);
    }
    co_await storage->saveLocalDevice(device.id, device.publicKey);
    co_return device.id;
}

// A stored id is returned without listing the devices, once its key has been brought in line; an
// exception from that step reaches the caller. Without a stored id the list is fetched and
// searched for this machine's key.
QCoro::Task<std::optional<QString>> DevicesNotifier::resolveLocalDeviceId() {
    QPointer self(this);
    auto storage = m_storage;
    if (const auto id = co_await storage->getLocalDeviceId(); id && !id->isEmpty()) {
        if (!self) {
            co_return std::nullopt;
        }
        co_await syncLocalDevicePublicKey(*id);
        co_return id;
    }
    if (!self) {
        co_return std::nullopt;
    }
    // Only this process gives this machine a device (register, reconnect, or a listing that
    // finds its key stores the id), so a recent look that found none still holds.
    if (m_clock && m_unmatchedUntil && m_clock->monotonic() < *m_unmatchedUntil) {
        co_return std::nullopt;
    }
    QList<Device> devices = co_await fetchDevicesFromApi();
    if (!self) {
        co_return std::nullopt;
    }
    std::optional<QString> found = co_await resolveAndPersistLocalDevice(std::move(devices));
    if (self && m_clock) {
        // Example: a look at 100000 ms that finds nothing sets the limit to 130000. A call at
        // 103000 then gives none without a request, and one at 130000 lists again. A found device
        // clears the limit. A listing that throws does not get here, so the next call asks again
        // at once.
        m_unmatchedUntil = found ? std::nullopt : std::optional<Millis>(m_clock->monotonic() + unmatchedRecheck);
    }
    co_return found;
}

// Patches the backend only when the keys differ. The save in the equal case refreshes the stored
// key, which lookUpLocalDevice() falls back on.
QCoro::Task<> DevicesNotifier::syncLocalDevicePublicKey(QString deviceId) {
    QPointer self(this);
    auto storage = m_storage;
    auto api = m_api;
    const LocalDeviceIdentity identity = co_await storage->getOrCreateLocalDeviceIdentity();
    const QString path = apiPath(QStringLiteral("/devices/{}"), {deviceId});
    const Device device = Device::fromJson(co_await api->get(path));
    if (device.publicKey == identity.publicKey) {
        co_await storage->saveLocalDevice(deviceId, device.publicKey);
        co_return;
    }
    if (!self) {
        co_return;
    }
    const Device updated = co_await updateDeviceKeys(deviceId, identity.publicKey);
    co_await storage->saveLocalDevice(updated.id, updated.publicKey);
}

// Changes the backend only; saving the returned record is left to the callers. No member is
// touched after m_api is copied, so a started update can finish when the notifier is gone.
QCoro::Task<Device> DevicesNotifier::updateDeviceKeys(QString deviceId, QString publicKey) {
    auto api = m_api;
    const json::OrderedJson body{{"public_key", publicKey.toStdString()}};
    const QString path = apiPath(QStringLiteral("/devices/{}"), {deviceId});
    co_return Device::fromJson(co_await api->patch(path, body));
}

QCoro::Task<std::optional<Device>> DevicesNotifier::registerDevice(QString deviceName, QString platformVersion) {
    QPointer self(this);
    auto storage = m_storage;
    auto api = m_api;
    std::optional<Device> device;
    std::optional<QString> failure;
    try {
        const LocalDeviceIdentity identity = co_await storage->getOrCreateLocalDeviceIdentity();
        const json::OrderedJson body{{"device_name", deviceName.toStdString()},
                                     {"platform", platformName.toStdString()},
                                     {"platform_version", platformVersion.toStdString()},
                                     {"app_version", appVersion.toStdString()},
                                     {"public_key", identity.publicKey.toStdString()}};
        const json::Json answer = co_await api->post(QStringLiteral("/devices/register"), body);
        const QString id = registeredDeviceIdFromJson(answer);
        if (id.isEmpty()) {
            // Raised as an ApiException so that a missing id takes the same way as a backend
            // refusal: the error state and no device.
            throw ApiException(0, QStringLiteral("Registration succeeded but no device ID was returned."));
        }
        const QString path = apiPath(QStringLiteral("/devices/{}"), {id});
        if (!self) {
            co_return std::nullopt;
        }
        // The first heartbeat goes before the record is read: read earlier, the backend reports
        // the new device offline, and every list built from it stays grey until its next reload.
        co_await heartbeat(id);
        device = Device::fromJson(co_await api->get(path));
        co_await storage->saveLocalDevice(device->id, device->publicKey);
    } catch (const ApiException &e) {
        failure = e.message();
    }
    // The notifier may have gone during a wait. The caller still gets the device that was read,
    // and only the state is left alone.
    if (!self) {
        co_return device;
    }
    if (failure) {
        setState(DevicesStateError{*failure});
        co_return std::nullopt;
    }
    if (const QList<Device> *listed = loadedDevices()) {
        // The new device goes first and an older entry with its id is skipped, so registering
        // again does not list it twice: [A, B] with B returned becomes [B, A]. Without a loaded
        // list nothing is added here.
        QList<Device> next{*device};
        for (const Device &entry : *listed) {
            if (entry.id != device->id) {
                next.append(entry);
            }
        }
        setState(DevicesStateLoaded{std::move(next)});
    }
    co_return device;
}

// Gives an existing record this machine's key and makes it the stored local device. Once that is
// saved, a failed heartbeat or an ApiException from the second read is only logged and does not
// undo it.
QCoro::Task<std::optional<Device>> DevicesNotifier::reauthorizeDevice(QString deviceId) {
    QPointer self(this);
    auto storage = m_storage;
    auto api = m_api;
    std::optional<Device> device;
    std::optional<QString> failure;
    try {
        const LocalDeviceIdentity identity = co_await storage->getOrCreateLocalDeviceIdentity();
        if (!self) {
            co_return std::nullopt;
        }
        device = co_await updateDeviceKeys(deviceId, identity.publicKey);
        co_await storage->saveLocalDevice(device->id, device->publicKey);
    } catch (const ApiException &e) {
        failure = e.message();
    }
    if (!self) {
        co_return device;
    }
    if (failure) {
        setState(DevicesStateError{*failure});
        co_return std::nullopt;
    }
    co_await heartbeat(device->id);
    // As after registering: the record listed is the one read after the heartbeat, so an old
    // record that was offline shows this machine online at once. Unreadable now, the re-keyed
    // record stands.
    const QString path = apiPath(QStringLiteral("/devices/{}"), {device->id});
    try {
        device = Device::fromJson(co_await api->get(path));
    } catch (const ApiException &e) {
        qCInfo(lcDevices) << "re-keyed device not read again:" << e.message();
    }
    if (self) {
        replaceListed(*device);
    }
    co_return device;
}

// The backend goes first: if the removal fails, storage keeps this machine's identity and the
// error state is set. On success storage is cleared even if the notifier has gone meanwhile.
QCoro::Task<> DevicesNotifier::revokeDevice(QString deviceId) {
    QPointer self(this);
    auto storage = m_storage;
    auto api = m_api;
    std::optional<QString> failure;
    try {
        const QString path = apiPath(QStringLiteral("/devices/{}"), {deviceId});
        co_await api->remove(path);
    } catch (const ApiException &e) {
        failure = e.message();
    }
    if (failure) {
        if (self) {
            setState(DevicesStateError{*failure});
        }
        co_return;
    }
    // This machine's own record is gone: forget its identity, a new key pair follows.
    if (co_await storage->getLocalDeviceId() == deviceId) {
        co_await storage->clearLocalDevice();
    }
    if (!self) {
        co_return;
    }
    if (const QList<Device> *listed = loadedDevices()) {
        QList<Device> next;
        for (const Device &entry : *listed) {
            if (entry.id != deviceId) {
                next.append(entry);
            }
        }
        setState(DevicesStateLoaded{std::move(next)});
    }
}

// The listed entry is replaced by the record the backend answers, not by the fields that were
// sent. A failed update puts the error state in place of the list.
QCoro::Task<> DevicesNotifier::updateDevice(QString deviceId, json::OrderedJson fields) {
    QPointer self(this);
    auto api = m_api;
    std::optional<Device> device;
    std::optional<QString> failure;
    try {
        const QString path = apiPath(QStringLiteral("/devices/{}"), {deviceId});
        device = Device::fromJson(co_await api->patch(path, fields));
    } catch (const ApiException &e) {
        failure = e.message();
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        setState(DevicesStateError{*failure});
        co_return;
    }
    replaceListed(*device);
}

QCoro::Task<> DevicesNotifier::heartbeat(QString deviceId) {
    QPointer self(this);
    auto api = m_api;
    // The detectors run inside the try as well, so an exception from them is logged like a failed
    // request.
    try {
        const DetectedAddresses addresses = m_detectAddresses();
        const std::optional<json::OrderedJson> body = heartbeatBody(addresses.physicalIPv4, addresses.publicIPv6);
        const QString path = apiPath(QStringLiteral("/devices/{}/heartbeat"), {deviceId});
        json::Json answer = co_await api->post(path, body);
        // An empty answer becomes an empty object, so it passes the check below and simply carries
        // no addresses.
        if (answer.is_null()) {
            answer = json::Json::object();
        }
        json::requireObject(answer, "heartbeat answer");
        const DeviceAddressChange change{json::optionalText(answer, "local_ipv4"),
                                         json::optionalText(answer, "public_ipv4"),
                                         json::optionalText(answer, "public_ipv6")};
        if (!self) {
            co_return;
        }
        // The list as it is now: other operations may have changed it while this one waited.
        if (const QList<Device> *listed = loadedDevices()) {
            for (const Device &device : *listed) {
                if (device.id == deviceId) {
                    replaceListed(device.copyWith(change));
                    // The loop has to end here: replaceListed() may have replaced m_state, and
                    // with it the list that `listed` and `device` refer to.
                    break;
                }
            }
        }
    } catch (const std::exception &e) {
        qCInfo(lcDevices) << "heartbeat failed:" << e.what();
    }
}

// True means that a heartbeat was attempted for a known device, not that the backend accepted it,
// since heartbeat() swallows its failures.
QCoro::Task<bool> DevicesNotifier::heartbeatLocalDevice() {
    QPointer self(this);
    std::optional<QString> id;
    try {
        id = co_await resolveLocalDeviceId();
    } catch (const std::exception &e) {
        qCInfo(lcDevices) << "local device unknown for the heartbeat:" << e.what();
        co_return false;
    }
    if (!self || !id || id->isEmpty()) {
        co_return false;
    }
    co_await heartbeat(*id);
    co_return true;
}

} // namespace tarnvale
