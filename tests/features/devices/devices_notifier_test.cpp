/*
 * Runs the real devices holder against the dev backend and checks what a call leaves behind in
 * three places: the holder's state, the requests the backend recorded, and the identity in local
 * storage. A test puts records straight into the backend or scripts the next answer for a path,
 * awaits a call of the holder, and then looks. localDeviceProvider follows the holder's state with
 * a delay, so tests spin until it has settled before they rely on it. Each test gets a fresh
 * fixture, but the steps inside one build on each other and cannot be reordered freely.
 */
#include "features/devices/providers/devices_notifier.h"
#include "support/auth_scope.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

using namespace tarnvale;
using namespace std::chrono_literals;
using tarnvale::testing::await;
using tarnvale::testing::AuthScope;
using tarnvale::testing::TaskProbe;
using Json = json::Json;

namespace {

// A signed-in scope with the real devices holder over the dev backend; the heartbeat reports
// the addresses the test chooses.
struct DevicesFixture : ::testing::Test, AuthScope {
    // Read anew at each heartbeat, so a test changes what the next one reports by assigning here;
    // none means that no address was found.
    std::optional<QString> lanAddress = QStringLiteral("192.168.1.20");
    std::optional<QString> ipv6Address = QStringLiteral("2001:db8::5");

    DevicesFixture() {
        signIn();
        // Replaces the detection on real interfaces, so that request bodies do not depend on the
        // network of the machine running the tests.
        devices().setAddressDetectors([this] { return lanAddress; }, [this] { return ipv6Address; });
    }

    DevicesNotifier &devices() { return *registry.read(devicesProvider); }
    devbackend::DeviceStore &backendDevices() { return server.backend().devices(); }
    std::string userId() {
        return server.backend().accounts().checkPassword(email.toStdString(), password.toStdString())->id;
    }
    // Writes to the store without a request, so the holder does not know the device before its
    // next fetch. The returned record carries the id.
    devbackend::DeviceRecord addBackendDevice(const std::string &name, const std::string &key,
                                              const std::string &platform = "linux") {
        devbackend::DeviceRecord record;
        record.ownerId = userId();
        record.deviceName = name;
        record.platform = platform;
        record.publicKey = key;
        return backendDevices().add(record);
    }
    QString identityKey() { return await(store.storage->getOrCreateLocalDeviceIdentity()).publicKey; }
    std::optional<QString> storedId() { return await(store.storage->getLocalDeviceId()); }
    // Gives an empty list also when the holder has no loaded list, so where the difference matters
    // the state is checked besides.
    QList<Device> listed() {
        const QList<Device> *list = devices().loadedDevices();
        return list ? *list : QList<Device>();
    }
    // Matches method and path exactly, so /devices/register is not counted as /devices, and keeps
    // the recorded order.
    std::vector<devbackend::RecordedRequest> requestsTo(const std::string &method, const std::string &path) {
        std::vector<devbackend::RecordedRequest> found;
        for (const auto &request : server.backend().requests()) {
            if (request.method == method && request.path == path) {
                found.push_back(request);
            }
        }
        return found;
    }
};

} // namespace

TEST_F(DevicesFixture, FetchRekeysTheStoredDeviceButShowsTheListAsFetched) {
    const auto other = addBackendDevice("Phone", devbackend::DeviceStore::randomPublicKey(), "android");
    const auto mine = addBackendDevice("Old Laptop", devbackend::DeviceStore::randomPublicKey());
    // The stored id names a listed device, but the stored key fits neither that device nor this
    // machine's identity. Only the id can make the match, and the fetch must then bring both the
    // backend's key and the stored key in line with the identity.
    await(store.storage->saveLocalDevice(QString::fromStdString(mine.id), QStringLiteral("stale-key")));
    const QString key = identityKey();

    await(devices().fetchDevices());
    ASSERT_EQ(listed().size(), 2);
    EXPECT_EQ(listed()[0].id, QString::fromStdString(mine.id));
    EXPECT_EQ(listed()[0].publicKey, QString::fromStdString(mine.publicKey)) << "the list stays as fetched";

    const auto patches = requestsTo("PATCH", "/devices/" + mine.id);
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(patches[0].body, R"({"public_key":")" + key.toStdString() + R"("})");
    EXPECT_EQ(backendDevices().get(userId(), mine.id)->publicKey, key.toStdString());
    EXPECT_EQ(await(store.storage->getLocalDevicePublicKey()), key);
    EXPECT_TRUE(requestsTo("PATCH", "/devices/" + other.id).empty());
}

TEST_F(DevicesFixture, AKeySharedByTwoDevicesIdentifiesNeither) {
    // No id is stored yet, so the key alone has to find this machine, and two devices hold it.
    // Storing either id would be a guess.
    const std::string key = identityKey().toStdString();
    addBackendDevice("Twin A", key);
    addBackendDevice("Twin B", key);
    await(devices().fetchDevices());
    EXPECT_EQ(listed().size(), 2);
    EXPECT_EQ(storedId(), std::nullopt);
    // The screens' lookup goes by the stored key and takes the first listed device with it.
    ASSERT_TRUE(tarnvale::testing::spinUntil([&] { return !registry.read(localDeviceProvider).isLoading(); }));
    // Two layers of optional: the outer one says whether the provider has a value, the inner one
    // whether that value is a device. Both must be tested before the id is read.
    const auto local = registry.read(localDeviceProvider).valueOrNone();
    ASSERT_TRUE(local && *local);
    EXPECT_EQ((*local)->id, listed()[0].id);

    for (const Device &twin : listed()) {
        backendDevices().remove(userId(), twin.id.toStdString());
    }
    const auto unique = addBackendDevice("This One", key);
    await(devices().fetchDevices());
    EXPECT_EQ(storedId(), QString::fromStdString(unique.id)) << "now one device holds this machine's key";
}

TEST_F(DevicesFixture, RegisterPutsTheNewDeviceFirstAndHeartbeatsIt) {
    addBackendDevice("Phone", devbackend::DeviceStore::randomPublicKey(), "android");
    await(devices().fetchDevices());
    const std::optional<Device> device = await(devices().registerDevice(QStringLiteral("Work Laptop"), QStringLiteral("Debian 12")));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->publicKey, identityKey());
    EXPECT_EQ(listed().first().id, device->id);
    EXPECT_EQ(listed().size(), 2);
    EXPECT_EQ(storedId(), device->id);

    const auto registered = requestsTo("POST", "/devices/register");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].body, R"({"device_name":"Work Laptop","platform":"linux","platform_version":"Debian 12","app_version":"1.0.0","public_key":")" +
                                      identityKey().toStdString() + R"("})");
    // The heartbeat landed in the listed record.
    EXPECT_EQ(listed().first().localIpv4, QStringLiteral("192.168.1.20"));
    // The heartbeat sends no public IPv4 address, so this one comes from the backend's side.
    EXPECT_EQ(listed().first().publicIpv4, QStringLiteral("127.0.0.1"));

    // The local device follows the state.
    ASSERT_TRUE(tarnvale::testing::spinUntil([&] {
        const auto local = registry.read(localDeviceProvider);
        return !local.isLoading() && local.hasValue() && local.value() && local.value()->id == device->id;
    }));
}

// Registered or reconnected, this machine is listed online at once: its record is read after its
// first heartbeat, not before (when the backend still counts it offline).
TEST_F(DevicesFixture, RegisteredAndReconnectedDevicesAreListedOnline) {
    const auto old = addBackendDevice("Old Laptop", devbackend::DeviceStore::randomPublicKey());
    await(devices().fetchDevices());
    // Makes sure the device starts offline, as otherwise the checks for online below would prove
    // nothing.
    ASSERT_FALSE(listed().first().isOnline);
    const std::optional<Device> reconnected = await(devices().reauthorizeDevice(QString::fromStdString(old.id)));
    ASSERT_TRUE(reconnected);
    EXPECT_TRUE(reconnected->isOnline);
    EXPECT_TRUE(listed().first().isOnline);

    const std::optional<Device> registered = await(devices().registerDevice(QStringLiteral("New Laptop"), QStringLiteral("12")));
    ASSERT_TRUE(registered);
    EXPECT_TRUE(registered->isOnline);
    EXPECT_TRUE(listed().first().isOnline);
    EXPECT_EQ(listed().first().localIpv4, QStringLiteral("192.168.1.20")) << "the heartbeat's addresses are in it";
}

// A reload keeps this machine's device until the new list is in: the screens never see it gone
// for the length of a request.
TEST_F(DevicesFixture, AReloadKeepsThisMachinesDevice) {
    await(devices().fetchDevices());
    const std::optional<Device> mine = await(devices().registerDevice(QStringLiteral("My Linux PC"), QStringLiteral("Debian 12")));
    ASSERT_TRUE(mine);
    // An empty string stands for no device, so one in seen means the listener found this machine
    // gone.
    const auto localId = [&]() -> QString {
        const auto local = registry.read(localDeviceProvider).valueOrNone();
        return local && *local ? (*local)->id : QString();
    };
    // Waits for the first value to settle, so that seen records changes from the reload and not
    // from the registration.
    ASSERT_TRUE(tarnvale::testing::spinUntil([&] { return localId() == mine->id; }));
    QStringList seen;
    auto watch = registry.listen(localDeviceProvider, [&] { seen.append(localId()); });

    // The real answer passes through 200 ms late. In that gap a holder that dropped its old list
    // on reload would show no device.
    server.backend().scriptNext("/devices", devbackend::Answer{.delay = 200ms, .passThrough = true});
    await(devices().fetchDevices());
    ASSERT_TRUE(std::holds_alternative<DevicesStateLoaded>(devices().state()));
    ASSERT_TRUE(tarnvale::testing::spinUntil([&] { return !registry.read(localDeviceProvider).isLoading(); }));
    EXPECT_FALSE(seen.contains(QString())) << seen.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(localId(), mine->id);
}

TEST_F(DevicesFixture, RegisterAnswersThatNameAListedIdOrNone) {
    const auto existing = addBackendDevice("Old Entry", devbackend::DeviceStore::randomPublicKey());
    addBackendDevice("Phone", devbackend::DeviceStore::randomPublicKey(), "android");
    await(devices().fetchDevices());
    // The backend names an id that is already listed. The fresh record takes the front place and
    // the old entry goes, so the list stays at two instead of showing the same device twice.
    server.backend().scriptNext("/devices/register", {201, R"({"device_id":")" + existing.id + R"("})"});
    const auto device = await(devices().registerDevice(QStringLiteral("Again"), QStringLiteral("12")));
    ASSERT_TRUE(device);
    ASSERT_EQ(listed().size(), 2);
    EXPECT_EQ(listed()[0].id, QString::fromStdString(existing.id)) << "the fresh record first, the old entry dropped";
    EXPECT_EQ(listed()[1].deviceName, QStringLiteral("Phone"));

    await(store.storage->clearLocalDevice());
    // A 201 without device_id is a failure all the same: with no id there is no record to read, so
    // the result is none and the state carries the message.
    server.backend().scriptNext("/devices/register", {201, R"({"message":"ok"})"});
    EXPECT_EQ(await(devices().registerDevice(QStringLiteral("Lost"), QStringLiteral("12"))), std::nullopt);
    const auto *error = std::get_if<DevicesStateError>(&devices().state());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, QStringLiteral("Registration succeeded but no device ID was returned."));
    EXPECT_EQ(storedId(), std::nullopt) << "no device is stored";

    // The number 42 has to become the path /devices/42. The 404 scripted there ends the
    // registration without a device, and the request count shows that the path was asked for.
    server.backend().scriptNext("/devices/register", {201, R"({"device_id":42})"});
    server.backend().scriptNext("/devices/42", {404, R"({"message":"Device not found."})"});
    EXPECT_EQ(await(devices().registerDevice(QStringLiteral("Numbered"), QStringLiteral("12"))), std::nullopt);
    EXPECT_EQ(server.backend().requestCount("/devices/42"), 1) << "a numeric id is asked for as its text";
}

TEST_F(DevicesFixture, RevokingThisMachineForgetsItsIdentityButNotOthers) {
    const auto other = addBackendDevice("Phone", devbackend::DeviceStore::randomPublicKey(), "android");
    const auto device = await(devices().registerDevice(QStringLiteral("Mine"), QStringLiteral("12")));
    await(devices().fetchDevices());
    const QString oldKey = identityKey();

    // Revoking another device only shortens the list; the stored id belongs to this machine and
    // stays.
    await(devices().revokeDevice(QString::fromStdString(other.id)));
    EXPECT_EQ(storedId(), device->id);
    EXPECT_EQ(listed().size(), 1);

    // This id equals the stored one, so the identity is forgotten too, and the next request for it
    // creates another pair.
    await(devices().revokeDevice(device->id));
    EXPECT_EQ(storedId(), std::nullopt);
    EXPECT_TRUE(listed().isEmpty());
    EXPECT_NE(identityKey(), oldKey) << "a new key pair follows";

    await(devices().revokeDevice(QStringLiteral("dev_missing")));
    ASSERT_TRUE(std::holds_alternative<DevicesStateError>(devices().state()));
    EXPECT_EQ(std::get<DevicesStateError>(devices().state()).message, QStringLiteral("Device not found."));
}

TEST_F(DevicesFixture, AnUnregisteredMachineLooksForItsDeviceAtMostEveryHalfMinute) {
    const auto lists = [&] { return server.backend().requestCount("/devices"); };
    const int before = lists();
    // The clock is moved by hand. The ticks fall at 0, 3 and so on up to 24 s, and one look is
    // allowed among them. After the loop the clock stands at 27 s, and 3 s more make 30, which is
    // enough for the second look.
    for (int tick = 0; tick < 9; ++tick) {
        EXPECT_FALSE(await(devices().heartbeatLocalDevice()));
        clock->advance(std::chrono::seconds(3));
    }
    EXPECT_EQ(lists() - before, 1) << "nine ticks within 27 s: one look";
    clock->advance(std::chrono::seconds(3));
    EXPECT_FALSE(await(devices().heartbeatLocalDevice()));
    EXPECT_EQ(lists() - before, 2);
    // Registering here stores the id: the very next tick beats for it.
    const auto device = await(devices().registerDevice(QStringLiteral("Mine"), QStringLiteral("12")));
    ASSERT_TRUE(device);
    // The clock has not moved since the second look, so this beat shows that the half-minute limit
    // does not hold back a machine whose id is stored.
    EXPECT_TRUE(await(devices().heartbeatLocalDevice()));
}

TEST_F(DevicesFixture, HeartbeatBodiesAndTheListedRecord) {
    const auto device = await(devices().registerDevice(QStringLiteral("Mine"), QStringLiteral("12")));
    await(devices().fetchDevices());
    const std::string path = "/devices/" + device->id.toStdString() + "/heartbeat";
    struct Row {
        std::optional<QString> lan;
        std::optional<QString> ipv6;
        std::string body;
    };
    // An address that was not found is left out of the body, not sent as null; with neither there
    // is no body at all, not even an empty object.
    const std::vector<Row> rows = {
        {QStringLiteral("192.168.1.20"), QStringLiteral("2001:db8::5"), R"({"local_ipv4":"192.168.1.20","public_ipv6":"2001:db8::5"})"},
        {QStringLiteral("10.0.0.5"), std::nullopt, R"({"local_ipv4":"10.0.0.5"})"},
        {std::nullopt, QStringLiteral("2001:db8::7"), R"({"public_ipv6":"2001:db8::7"})"},
        {std::nullopt, std::nullopt, ""},
    };
    for (const Row &row : rows) {
        server.backend().clearRecords();
        lanAddress = row.lan;
        ipv6Address = row.ipv6;
        EXPECT_TRUE(await(devices().heartbeatLocalDevice()));
        const auto sent = requestsTo("POST", path);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].body, row.body);
        // An address that is gone must vanish from the record too: the second row reports no IPv6,
        // and the 2001:db8::5 of the first must not remain.
        EXPECT_EQ(listed().first().localIpv4, row.lan);
        EXPECT_EQ(listed().first().publicIpv6, row.ipv6);
    }

    // A null in the answer clears the field; a non-text one is swallowed and changes nothing.
    server.backend().scriptNext(path, {200, R"({"public_ipv4":null,"local_ipv4":"10.1.1.1"})"});
    await(devices().heartbeat(device->id));
    EXPECT_EQ(listed().first().publicIpv4, std::nullopt);
    EXPECT_EQ(listed().first().localIpv4, QStringLiteral("10.1.1.1"));
    server.backend().scriptNext(path, {200, R"({"public_ipv4":7})"});
    await(devices().heartbeat(device->id));
    EXPECT_EQ(listed().first().localIpv4, QStringLiteral("10.1.1.1"));

    // An id that is not listed: the request goes out, the state stays.
    const DevicesState before = devices().state();
    server.backend().scriptNext("/devices/dev_other/heartbeat", {200, R"({"public_ipv4":"1.2.3.4"})"});
    await(devices().heartbeat(QStringLiteral("dev_other")));
    EXPECT_EQ(server.backend().requestCount("/devices/dev_other/heartbeat"), 1);
    EXPECT_EQ(devices().state(), before);
}

TEST_F(DevicesFixture, AHeartbeatDuringARenameIsNotOverwrittenByAStaleList) {
    const auto device = await(devices().registerDevice(QStringLiteral("Mine"), QStringLiteral("12")));
    await(devices().fetchDevices());
    const std::string id = device->id.toStdString();
    // The rename's answer is held back while a heartbeat lands.
    Json renamed = Json::parse(listed().first().toJson().dump());
    renamed["device_name"] = "Renamed";
    renamed["local_ipv4"] = "192.168.1.20";
    server.backend().scriptNext("/devices/" + id, {200, renamed.dump(), {}, 600ms});
    // Starts the rename without waiting for it, so the heartbeat below can finish while the answer
    // is still held. The heartbeat has its own path and does not use up the scripted answer.
    TaskProbe<void> rename(devices().updateDevice(device->id, json::OrderedJson{{"device_name", "Renamed"}}));
    lanAddress = QStringLiteral("10.9.9.9");
    await(devices().heartbeat(device->id));
    EXPECT_EQ(listed().first().localIpv4, QStringLiteral("10.9.9.9"));
    ASSERT_TRUE(rename.wait());
    EXPECT_EQ(listed().first().deviceName, QStringLiteral("Renamed"));
    EXPECT_EQ(listed().size(), 1);
}

TEST_F(DevicesFixture, NullListAndBadRecordsAndActiveConnections) {
    // A null body counts as an empty list that was loaded, not as an error; listed() alone could
    // not tell the two apart.
    server.backend().scriptNext("/devices", {200, "null"});
    await(devices().fetchDevices());
    ASSERT_TRUE(std::holds_alternative<DevicesStateLoaded>(devices().state()));
    EXPECT_TRUE(listed().isEmpty());

    server.backend().scriptNext("/devices", {200, R"([{"id":"x","created_at":5,"updated_at":"2026-01-01T00:00:00Z"}])"});
    await(devices().fetchDevices());
    ASSERT_TRUE(std::holds_alternative<DevicesStateError>(devices().state()));
    EXPECT_TRUE(std::get<DevicesStateError>(devices().state()).message.startsWith(QStringLiteral("FormatException")));

    const auto server1 = addBackendDevice("Home Server", devbackend::DeviceStore::randomPublicKey());
    backendDevices().update(userId(), server1.id, [](devbackend::DeviceRecord &d) {
        d.activeConnections = devbackend::Json::array({devbackend::Json{{"user_email", "a@b.c"}, {"duration_seconds", 61.5}}});
    });
    // The provider is keyed by device id, so each id loads and fails on its own.
    const auto entry = deviceActiveConnectionsProvider(QString::fromStdString(server1.id));
    auto watch = registry.listen(entry, [] {});
    ASSERT_TRUE(tarnvale::testing::spinUntil([&] { return !registry.read(entry).isLoading(); }));
    ASSERT_TRUE(registry.read(entry).hasValue());
    ASSERT_EQ(registry.read(entry).value().size(), 1);
    EXPECT_EQ(registry.read(entry).value().first().durationSeconds, 61);

    // An id no path can carry fails its own entry.
    for (const QString &bad : {QString(), QStringLiteral("."), QStringLiteral("..")}) {
        const auto badEntry = deviceActiveConnectionsProvider(bad);
        auto badWatch = registry.listen(badEntry, [] {});
        ASSERT_TRUE(tarnvale::testing::spinUntil([&] { return !registry.read(badEntry).isLoading(); }));
        EXPECT_TRUE(registry.read(badEntry).hasError()) << bad.toStdString();
    }
}
