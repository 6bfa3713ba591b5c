/*
 * Checks the parts of the devices feature that need no server: JSON, interface lists or health
 * reports go in, and a record, a matching device, a chosen address or a line of text comes out.
 * The record tests read a small valid device with some keys added or replaced, and send accepted
 * ones through toJson, dump and parse to see that they come back equal. The other rules are mostly
 * tables of rows, each labelled so that a failure shows which one broke. The tests share no state
 * and can run in any order.
 */
#include "features/devices/models/device.h"
#include "features/devices/providers/devices_notifier.h"
#include "features/devices/services/address_detection.h"
#include "features/devices/services/node_status.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

using namespace tarnvale;
using Json = json::Json;

namespace {
// Lays extra over the three keys a device record needs. update can replace a key or set it to null
// but cannot take one away, so the rows below that lack id or updated_at build their own object.
Json minimal(Json extra = Json::object()) {
    Json device{{"id", "dev_1"}, {"created_at", "2026-12-01T10:00:00Z"}, {"updated_at", "2026-12-02T10:00:00Z"}};
    device.update(extra);
    return device;
}
Device withKey(const char *id, const char *key) {
    Device d;
    d.id = QString::fromLatin1(id);
    d.publicKey = QString::fromLatin1(key);
    return d;
}
} // namespace

TEST(DeviceRecord, DefaultsAndAlternativeKeys) {
    const Device bare = Device::fromJson(minimal());
    EXPECT_EQ(bare.deviceName, QString());
    EXPECT_EQ(bare.platform, QStringLiteral("unknown"));
    EXPECT_EQ(bare.publicKey, QString());
    EXPECT_EQ(bare.status, QStringLiteral("active"));
    EXPECT_FALSE(bare.isNodeApproved || bare.isExitNodeCapable || bare.preferLocalExitBreakout ||
                 bare.isSharingAllowed || bare.bridgeEnabled || bare.isOnline);
    // These optionals are tested for holding a value, not for their text, so one that held an
    // empty string would fail here. deviceName and publicKey differ: without a key they become an
    // empty string.
    EXPECT_FALSE(bare.platformVersion || bare.appVersion || bare.exitHelperPublicKey || bare.publicIpv4 ||
                 bare.publicIpv6 || bare.localIpv4);
    EXPECT_EQ(bare.createdAt, QDateTime(QDate(2026, 12, 1), QTime(10, 0), Qt::UTC));

    // Status with a capital matches no key of the record. It is passed over without an error, so
    // the default active stays instead of revoked.
    const Device camel = Device::fromJson(minimal({{"deviceName", "Laptop"},
                                                   {"isOnline", true},
                                                   {"publicIpv4", "203.0.113.7"},
                                                   {"device_name", nullptr},
                                                   {"Status", "revoked"}}));
    EXPECT_EQ(camel.deviceName, QStringLiteral("Laptop")) << "a null first key falls back to the alternative";
    EXPECT_TRUE(camel.isOnline);
    EXPECT_EQ(camel.publicIpv4, QStringLiteral("203.0.113.7"));
    EXPECT_EQ(camel.status, QStringLiteral("active")) << "status has no alternative key";

    // Written back in field order under snake-case keys only, and read again unchanged.
    const json::OrderedJson written = camel.toJson();
    // OrderedJson iterates in insertion order, which makes this a check of field order; a plain
    // Json would give sorted keys. Fields without a value here, such as platform_version, are
    // expected too, so toJson must still write their keys.
    std::vector<std::string> keys;
    for (const auto &[key, value] : written.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "device_name", "platform", "platform_version", "app_version",
                                              "public_key", "exit_helper_public_key", "public_ipv4", "public_ipv6",
                                              "local_ipv4", "status", "is_node_approved", "is_exit_node_capable",
                                              "prefer_local_exit_breakout", "is_sharing_allowed", "bridge_enabled",
                                              "is_online", "created_at", "updated_at"}));
    EXPECT_EQ(Device::fromJson(Json::parse(written.dump())), camel);
}

// Absent or null may fall back to a default, but a value of the wrong type does not: is_online as
// "yes" is refused, not read as false. A missing id or updated_at fails in the same way.
TEST(DeviceRecord, AWrongTypeFailsTheWholeRecord) {
    const std::vector<std::pair<const char *, Json>> rows = {
        {"name as number", minimal({{"device_name", 5}})},
        {"flag as text", minimal({{"is_online", "yes"}})},
        {"address as number", minimal({{"local_ipv4", 10}})},
        {"id missing", Json{{"created_at", "2026-12-01T10:00:00Z"}, {"updated_at", "2026-12-01T10:00:00Z"}}},
        {"id as number", minimal({{"id", 7}})},
        {"time missing", Json{{"id", "dev_1"}, {"created_at", "2026-12-01T10:00:00Z"}}},
        {"time unreadable", minimal({{"updated_at", "yesterday"}})},
        {"not an object", Json::array()},
    };
    for (const auto &[name, body] : rows) {
        EXPECT_THROW(Device::fromJson(body), json::FormatError) << name;
    }
    // One bad record fails the list even with a good one before it; no shortened list comes back.
    // A null body gives an empty list.
    EXPECT_THROW(devicesFromJson(Json::array({minimal(), minimal({{"platform", false}})})), json::FormatError);
    EXPECT_TRUE(devicesFromJson(nullptr).isEmpty());
}

// A time the record could not write back as ISO-8601 text fails the record like any bad time.
TEST(DeviceRecord, ATimeThatCannotBeWrittenBackIsRefused) {
    // In UTC, 9999-12-31T23:59:59-00:01 becomes 00:00:59 on the first day of year 10000, and
    // 0001-01-01T00:00:00+00:01 falls one minute before year 1, so neither fits a four-digit year
    // from 1 on. The other two carry offsets above 18 hours, the largest accepted below.
    for (const char *time : {"9999-12-31T23:59:59+99:99", "9999-12-31T23:59:59-00:01", "0001-01-01T00:00:00+00:01",
                             "2026-12-01T10:00:00+18:01"}) {
        EXPECT_THROW(Device::fromJson(minimal({{"updated_at", time}})), json::FormatError) << time;
    }
    // The outermost times that still pass: with +18:00 the last second of 9999 is 05:59:59 UTC on
    // the same day, and with -18:00 year 1 begins at 18:00:00 UTC.
    for (const char *time : {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59+18:00", "0001-01-01T00:00:00Z",
                             "0001-01-01T00:00:00-18:00"}) {
        const Device device = Device::fromJson(minimal({{"updated_at", time}}));
        EXPECT_EQ(Device::fromJson(Json::parse(device.toJson().dump())), device) << time;
    }
}

TEST(DeviceRecord, CopyWithTellsNotGivenFromGivenAsNone) {
    const Device device = Device::fromJson(
        minimal({{"local_ipv4", "10.0.0.5"}, {"public_ipv4", "203.0.113.7"}, {"public_ipv6", "2001:db8::5"}}));
    // An empty std::optional<QString> counts as a given value, so clearing a field is distinct
    // from leaving it out.
    const Device changed = device.copyWith({.localIpv4 = QStringLiteral("10.0.0.6"), .publicIpv4 = std::optional<QString>()});
    EXPECT_EQ(changed.localIpv4, QStringLiteral("10.0.0.6"));
    EXPECT_EQ(changed.publicIpv4, std::nullopt) << "given as none: cleared";
    EXPECT_EQ(changed.publicIpv6, QStringLiteral("2001:db8::5")) << "not given: kept";
    EXPECT_EQ(device.copyWith({}), device);
}

TEST(DeviceRecord, ActiveConnectionsAndRegisterAnswers) {
    const DeviceActiveConnection empty = DeviceActiveConnection::fromJson(Json::object());
    EXPECT_EQ(empty, (DeviceActiveConnection{QString(), QString(), QString(), QStringLiteral("peer"), QStringLiteral("hub"), 0, 0}));
    // The fraction is dropped, not rounded: 12.9 gives 12.
    EXPECT_EQ(DeviceActiveConnection::fromJson(Json{{"duration_seconds", 12.9}}).durationSeconds, 12);
    // Null reads as absent, and started_at may be text that is no time, where a device would be
    // refused for it. A number as session_id still fails.
    EXPECT_NO_THROW(DeviceActiveConnection::fromJson(Json{{"session_id", nullptr}, {"started_at", "not even a time"}}));
    EXPECT_THROW(DeviceActiveConnection::fromJson(Json{{"session_id", 5}}), json::FormatError);

    // The id may come as a number or as text, and 42 becomes "42". Null, a missing key and a null
    // body give an empty string instead of an exception, so a caller has to test for empty. An id
    // key does not stand in for device_id.
    EXPECT_EQ(registeredDeviceIdFromJson(Json{{"device_id", 42}}), QStringLiteral("42"));
    EXPECT_EQ(registeredDeviceIdFromJson(Json{{"device_id", "dev_9"}}), QStringLiteral("dev_9"));
    EXPECT_EQ(registeredDeviceIdFromJson(Json{{"device_id", nullptr}}), QString());
    EXPECT_EQ(registeredDeviceIdFromJson(Json{{"id", "dev_9"}}), QString());
    EXPECT_EQ(registeredDeviceIdFromJson(nullptr), QString());
}

TEST(LocalDeviceMatch, StoredIdThenAUniqueKey) {
    const QList<Device> devices = {withKey("a", "K1"), withKey("b", "K2"), withKey("c", "K2")};
    struct Row {
        const char *name;
        const char *key;
        const char *storedId;
        const char *expected; // nullptr: no match
    };
    // The stored id is tried first: with key K1, which belongs to a, and stored id b, the match is
    // b. If the stored id is empty or not listed, the key decides, but K2 is held by both b and c,
    // and picking one would be a guess.
    const std::vector<Row> rows = {
        {"stored id wins over its key", "K1", "b", "b"},
        {"unknown stored id falls back to the key", "K1", "zz", "a"},
        {"unique key", "K1", "", "a"},
        {"duplicate key", "K2", "", nullptr},
        {"no key, no id", "", "", nullptr},
        {"unknown key", "K9", "", nullptr},
    };
    for (const Row &row : rows) {
        const auto match = selectLocalDeviceMatch(devices, QString::fromLatin1(row.key), QString::fromLatin1(row.storedId));
        if (row.expected) {
            ASSERT_TRUE(match) << row.name;
            EXPECT_EQ(match->id, QString::fromLatin1(row.expected)) << row.name;
        } else {
            EXPECT_FALSE(match) << row.name;
        }
    }
}

TEST(AddressDetection, PhysicalAndPublicAddressRules) {
    const auto iface = [](const char *name, std::initializer_list<const char *> addresses) {
        InterfaceAddresses entry{QString::fromLatin1(name), {}};
        for (const char *address : addresses) {
            entry.addresses.append(QHostAddress(QString::fromLatin1(address)));
        }
        return entry;
    };
    struct Row {
        const char *name;
        QList<InterfaceAddresses> interfaces;
        std::optional<QString> ipv4;
        std::optional<QString> ipv6;
    };
    const std::vector<Row> rows = {
        {"public beats an earlier private", {iface("eth0", {"192.168.1.20"}), iface("wlan0", {"203.0.113.7"})},
         QStringLiteral("203.0.113.7"), std::nullopt},
        {"tunnels are skipped", {iface("wg0", {"203.0.113.9"}), iface("eth0", {"10.0.0.5"})}, QStringLiteral("10.0.0.5"),
         std::nullopt},
        {"mesh range only", {iface("eth0", {"100.64.3.2", "2001:db8::5"})}, std::nullopt, QStringLiteral("2001:db8::5")},
        {"172.15 is public", {iface("eth0", {"172.16.0.1", "172.15.0.1"})}, QStringLiteral("172.15.0.1"), std::nullopt},
        {"172.32 is public", {iface("eth0", {"172.31.255.1", "172.32.0.1"})}, QStringLiteral("172.32.0.1"), std::nullopt},
        {"first private kept", {iface("eth0", {"172.16.0.1"}), iface("eth1", {"172.31.255.1"})},
         QStringLiteral("172.16.0.1"), std::nullopt},
        {"names compared lower-cased",
         {iface("MyVPN0", {"198.51.100.1", "2001:db8::1"}), iface("TUN3", {"198.51.100.2"}),
          iface("wireguard1", {"198.51.100.3"}), iface("utun2", {"198.51.100.4"})},
         std::nullopt, std::nullopt},
        {"ipv6 scopes", {iface("eth0", {"fe80::1", "fd00::1", "2001:db8::5"})}, std::nullopt, QStringLiteral("2001:db8::5")},
        {"link-local v4", {iface("eth0", {"169.254.10.1"})}, std::nullopt, std::nullopt},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(choosePhysicalIPv4(row.interfaces), row.ipv4) << row.name;
        EXPECT_EQ(choosePublicIPv6(row.interfaces), row.ipv6) << row.name;
    }
    // The real interfaces are listed without error, whatever this machine has.
    EXPECT_NO_THROW(detectPhysicalIP());
    EXPECT_NO_THROW(detectPublicIPv6());
}

// Each fault of an exit that is on gets its own plain sentence, in the helper's order; an exit
// that is off or healthy gets none; the reports are read strictly.
TEST(NodeStatus, ExitWarningsAndReports) {
    // A baseline without a fault. A check left unset here would give the rows below a second
    // warning besides their own.
    ExitHealth healthy;
    healthy.enabled = true;
    healthy.ipForwardEnabled = healthy.vpnInterfaceDetected = healthy.vpnInterfaceUp = true;
    healthy.wanInterfaceDetected = healthy.wanInterfaceUp = healthy.natConfigured = true;
    healthy.forwardRulesConfigured = healthy.routeInstalled = true;
    healthy.wanIf = QStringLiteral("eth0");
    EXPECT_TRUE(node_status::exitWarnings(healthy).isEmpty());
    // Each row changes one field of a fresh copy. The breakout row switches a preference on
    // instead of a check off: the baseline does not say that its routing is in place, so asking
    // for it is enough to warn.
    const struct {
        void (*breakIt)(ExitHealth &);
        const char *sentence;
    } rows[] = {
        {[](ExitHealth &h) { h.ipForwardEnabled = false; },
         "Exit service is on but IP forwarding is off: devices using this exit have no internet."},
        {[](ExitHealth &h) { h.vpnInterfaceUp = false; },
         "Exit service is on but the node interface is down: no device can reach this exit."},
        {[](ExitHealth &h) { h.wanInterfaceUp = false; },
         "Exit service is on but its uplink eth0 is down: devices using this exit have no internet."},
        {[](ExitHealth &h) { h.wanInterfaceDetected = false; },
         "Exit service is on but no uplink was found: devices using this exit have no internet."},
        {[](ExitHealth &h) { h.preferLocalExitBreakout = true; },
         "Exit traffic should leave by the local network, but its breakout routing is missing: it may leave through "
         "this machine's own VPN instead."},
        {[](ExitHealth &h) { h.natConfigured = false; },
         "Exit service is on but NAT is not in place: devices using this exit have no internet."},
        {[](ExitHealth &h) { h.forwardRulesConfigured = false; },
         "Exit service is on but its forwarding rules are missing: traffic of devices using this exit is dropped."},
        {[](ExitHealth &h) { h.routeInstalled = false; },
         "Exit service is on but the route to its devices is missing: replies do not reach devices using this exit."},
    };
    for (const auto &row : rows) {
        ExitHealth h = healthy;
        row.breakIt(h);
        // Compares the whole list, so the fault must give its own sentence and no other.
        EXPECT_EQ(node_status::exitWarnings(h), QStringList{QString::fromUtf8(row.sentence)}) << row.sentence;
        h.enabled = false;
        EXPECT_TRUE(node_status::exitWarnings(h).isEmpty()) << "off: nothing to warn of";
    }

    EXPECT_EQ(ExitHealth::fromJson(json::Json::parse(R"({"enabled":true,"wan_if":"eth0"})")).wanIf, QStringLiteral("eth0"));
    EXPECT_THROW(ExitHealth::fromJson(json::Json::parse(R"({"enabled":"yes"})")), json::FormatError);
    EXPECT_THROW(NodePeersReport::fromJson(json::Json::parse(R"({"peers":[{"rx_bytes":1}]})")), json::FormatError)
        << "a peer without its key";
    const NodePeersReport report =
        NodePeersReport::fromJson(json::Json::parse(R"({"exists":true,"peers":[{"public_key":"k","rx_bytes":5}]})"));
    ASSERT_EQ(report.peers.size(), 1);
    EXPECT_EQ(report.peers[0].rxBytes, 5);
    // Names are collected leniently, unlike the reports above: peer j has no name and 7 is no
    // object, and both are left out without failing the rest.
    EXPECT_EQ(node_status::peerNames(json::Json::parse(
                  R"({"peers":[{"public_key":"k","source_device_name":"Pixel 8"},{"public_key":"j"},7]})")),
              (QHash<QString, QString>{{QStringLiteral("k"), QStringLiteral("Pixel 8")}}));
    // 600 s is 600 / 60 = 10 min, and 2048 bytes are 2048 / 1024 = 2.0 KiB.
    EXPECT_EQ(node_status::ageText(42), QStringLiteral("42 s ago"));
    EXPECT_EQ(node_status::ageText(600), QStringLiteral("10 min ago"));
    EXPECT_EQ(node_status::bytesText(2048), QStringLiteral("2.0 KiB"));
}
