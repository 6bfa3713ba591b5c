// Computed texts and rules of the home screen.
#include "features/vpn/providers/nodes_notifier.h"
#include "features/vpn/screens/home_texts.h"
#include "support/qt_printers.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tarnvale;
using Json = json::Json;

TEST(HomeTexts, ByteSizesAgesAndExitAddresses) {
    // Below 1024 the count is shown in plain bytes. Above it, units are steps of 1024 with two
    // decimals under 10 and one from 10 on: 1536 / 1024 = 1.50, 10240 / 1024 = 10.0. TB is the
    // last unit, so larger values grow in it.
    const std::vector<std::pair<qint64, const char *>> sizes = {
        {0, "0 B"}, {1023, "1023 B"}, {1024, "1.00 KB"}, {1536, "1.50 KB"}, {10240, "10.0 KB"},
        {1048576, "1.00 MB"}, {734003200, "700.0 MB"}, {5LL << 40, "5.00 TB"}, {5000LL << 40, "5000.0 TB"},
    };
    for (const auto &[bytes, text] : sizes) {
        EXPECT_EQ(home::byteSize(bytes), QString::fromUtf8(text)) << bytes;
    }

    // A fixed UTC time is passed in as `now`, which keeps the ages independent of the machine's
    // clock and time zone.
    const QDateTime now(QDate(2026, 3, 10), QTime(12, 0), Qt::UTC);
    // Ages are cut down to whole units and not rounded: 90 minutes is 1h, 1439 minutes is 23h, and
    // 1800 minutes, or 30 hours, is 1d.
    const std::vector<std::pair<int, const char *>> ages = {
        {0, "0m ago"}, {59, "59m ago"}, {90, "1h ago"}, {23 * 60 + 59, "23h ago"}, {24 * 60, "1d ago"}, {30 * 60, "1d ago"},
        {72 * 60 + 5, "3d ago"},
    };
    for (const auto &[minutes, text] : ages) {
        EXPECT_EQ(home::age(now.addSecs(-60LL * minutes), now), QString::fromUtf8(text)) << minutes;
    }

    ConnectResponse session;
    // A non-empty reported address wins. A null string counts as absent, like nullopt, and the
    // peer endpoint is shown without its port. The colons inside a bracketed IPv6 address are not
    // taken for the port separator, and an endpoint without a port stays whole.
    const std::vector<std::tuple<std::optional<QString>, QString, QString>> exits = {
        {QStringLiteral("198.51.100.24"), QStringLiteral("10.0.0.1:51820"), QStringLiteral("198.51.100.24")},
        {QString(), QStringLiteral("203.0.113.5:51820"), QStringLiteral("203.0.113.5")},
        {std::nullopt, QStringLiteral("[2001:db8::1]:51820"), QStringLiteral("[2001:db8::1]")},
        {std::nullopt, QStringLiteral("relay.example.net"), QStringLiteral("relay.example.net")},
    };
    for (const auto &[ip, endpoint, shown] : exits) {
        session.resolvedDevicePublicIp = ip;
        session.wireguard.peer.endpoint = endpoint;
        EXPECT_EQ(home::exitAddress(session), shown) << endpoint.toStdString();
    }
}

TEST(HomeTexts, WhichPickerTilesAreEnabled) {
    struct Case {
        const char *platform;
        const char *mode;
        bool self;
        bool enabled;
    };
    // This machine is refused in both modes, whatever its platform allows. Phones are refused as
    // an exit, yet the Android row in peer mode is allowed.
    const std::vector<Case> cases = {
        {"android", "exit", false, false}, {"Android", "peer", false, true}, {"iOS", "exit", false, false},
        {"linux", "exit", false, true},    {"linux", "exit", true, false},   {"linux", "peer", true, false},
        {"windows", "peer", false, true},
    };
    for (const auto &c : cases) {
        AvailableNode node;
        // What makes a node this machine is its device id being equal to the id passed as the last
        // argument.
        node.deviceId = c.self ? QStringLiteral("me") : QStringLiteral("other");
        node.platform = QString::fromLatin1(c.platform);
        EXPECT_EQ(home::nodeSelectable(node, QString::fromLatin1(c.mode), QStringLiteral("me")), c.enabled)
            << c.platform << " " << c.mode << (c.self ? " self" : "");
    }
    EXPECT_EQ(home::platformIcon(QStringLiteral("MacOS")), QStringLiteral("laptop_mac"));
    // An unknown platform gets the general icon instead of an empty name.
    EXPECT_EQ(home::platformIcon(QStringLiteral("beos")), QStringLiteral("devices_other"));
}

TEST(HomeTexts, SessionTiles) {
    SessionRecord record;
    record.resolvedDeviceId = QStringLiteral("dev_9");
    record.startedAt = QDateTime(QDate(2026, 3, 10), QTime(10, 0), Qt::UTC);
    // With no name and no byte counts, the title falls back to the bare device id.
    EXPECT_EQ(home::sessionTitle(record), QStringLiteral("dev_9"));
    // A record without a mode is shown as PEER, and one with neither an end nor a status gets a
    // dash.
    EXPECT_EQ(home::sessionSubtitle(record), QStringLiteral("PEER · —"));
    record.resolvedDeviceName = QStringLiteral("Home Server");
    record.downloadBytes = 1536;
    record.mode = QStringLiteral("exit");
    record.status = QStringLiteral("active");
    // One known counter is enough to show both directions; the missing upload reads as 0 B.
    EXPECT_EQ(home::sessionTitle(record), QStringLiteral("Home Server - 1.50 KB down / 0 B up"));
    EXPECT_EQ(home::sessionSubtitle(record), QStringLiteral("EXIT · Active"));
    // From here the target name takes the place of the resolved device name in the title.
    record.targetName = QStringLiteral("Server");
    // The session lasts 5730 s, or 95.5 minutes, and the half minute is dropped. The end time also
    // outranks the status, which still says active.
    record.endedAt = record.startedAt.addSecs(95 * 60 + 30);
    EXPECT_EQ(home::sessionSubtitle(record), QStringLiteral("EXIT · 95 min"));
    EXPECT_TRUE(home::sessionTitle(record).startsWith(QStringLiteral("Server - ")));
}

TEST(NodesRecords, AvailableNodesAndRouteModes) {
    // A null list is read like an absent one, as empty, and a missing platform becomes "unknown".
    const auto nodes = AvailableNodesResponse::fromJson(
        Json::parse(R"({"owned": [{"device_id": "a", "device_name": "A"}], "shared": null})"));
    EXPECT_EQ(nodes.owned.size(), 1);
    EXPECT_TRUE(nodes.groups.isEmpty());
    EXPECT_EQ(nodes.owned[0].platform, QStringLiteral("unknown"));
    // A missing required field or a wrong JSON type rejects the whole response; the bad entry is
    // not skipped.
    for (const char *bad : {R"({"owned": [{"device_id": "a"}]})", R"({"groups": [{"group_name": "G"}]})",
                            R"({"shared": [{"device_id": "a", "device_name": "A", "is_online": "yes"}]})", R"({"owned": {}})"}) {
        EXPECT_THROW(AvailableNodesResponse::fromJson(Json::parse(bad)), json::FormatError) << bad;
    }

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("prefs.ini"));
    // Each call opens a new store on the same path, so the checks see what reached the file and
    // not what an earlier notifier held in memory.
    const auto open = [&] {
        auto prefs = std::make_shared<KeyValueStore>(path);
        return std::make_shared<NodeRouteModeNotifier>([prefs] { return prefs; });
    };
    {
        KeyValueStore old(path);
        old.setInt(NodeRouteModeNotifier::versionKey, 1);
        old.setString(QStringLiteral("node_route_mode_a"), QStringLiteral("hub"));
    }
    EXPECT_TRUE(open()->state().isEmpty()) << "older layouts are discarded";
    EXPECT_FALSE(KeyValueStore(path).contains(QStringLiteral("node_route_mode_a")));
    // Loading also writes the current version, so values stored afterwards are not discarded at
    // the next start.
    EXPECT_EQ(KeyValueStore(path).getInt(NodeRouteModeNotifier::versionKey), 3);
    {
        KeyValueStore current(path);
        current.setString(QStringLiteral("node_route_mode_a"), QStringLiteral("hub"));
        current.setString(QStringLiteral("node_route_mode_b"), QStringLiteral("sideways"));
    }
    auto routes = open();
    // The unknown mode of node b is dropped on load and so reads as the default, "auto".
    EXPECT_EQ(routes->state(), (QHash<QString, QString>{{QStringLiteral("a"), QStringLiteral("hub")}}));
    EXPECT_EQ(routes->routeModeForNode(QStringLiteral("b")), QStringLiteral("auto"));
    // An unknown mode is not refused here but stored as "auto", whereas the valid mode of node d
    // is kept across a reopen.
    routes->setRouteMode(QStringLiteral("c"), QStringLiteral("sideways"));
    routes->setRouteMode(QStringLiteral("d"), QStringLiteral("direct"));
    EXPECT_EQ(KeyValueStore(path).getString(QStringLiteral("node_route_mode_c")), QStringLiteral("auto"));
    EXPECT_EQ(open()->routeModeForNode(QStringLiteral("d")), QStringLiteral("direct"));
}
