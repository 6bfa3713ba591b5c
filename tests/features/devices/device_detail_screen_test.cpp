// The device page and the headless node panels in the real window against the dev backend's
// demo world.
#include "app/app_context.h"
#include "app/tarnvale_app.h"
#include "features/devices/providers/devices_notifier.h"
#include "features/devices/screens/device_detail_view_model.h"
#include "features/vpn/providers/connection_notifier.h"
#include "support/auth_scope.h"
#include "support/ui_driver.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>

#include <gtest/gtest.h>

using namespace tarnvale;
using tarnvale::testing::AuthScope;
using tarnvale::testing::await;
using tarnvale::testing::Ui;
using tarnvale::testing::textOf;

namespace {

struct Demo {
    Demo() {
        backend().seedDemo(scope.ownerId());
        scope.signIn();
        await(scope.registry.read(devicesProvider)->fetchDevices());
        app = std::make_unique<TarnvaleApp>(scope.registry);
        EXPECT_TRUE(app->start());
        ui.window = app->window();
        ui.window->resize(1120, 1500);
        ui.window->show();
        app->onFirstFrame();
        router = app->context()->router();
        EXPECT_TRUE(ui.waitFor([&] { return router->inShell(); }));
    }
    devbackend::DevBackend &backend() { return scope.server.backend(); }
    std::string idOf(const std::string &name) {
        for (const auto &device : backend().devices().list(scope.ownerId())) {
            if (device.deviceName == name) {
                return device.id;
            }
        }
        return {};
    }
    devbackend::DeviceRecord record(const std::string &name) { return *backend().devices().get(scope.ownerId(), idOf(name)); }
    // Registers this machine as a device of the account and lets the app know it.
    std::string addThisMachine() {
        devbackend::DeviceRecord me;
        me.ownerId = scope.ownerId();
        me.deviceName = "This Laptop";
        me.platform = "linux";
        me.publicKey = await(scope.store.storage->getOrCreateLocalDeviceIdentity()).publicKey.toStdString();
        me = backend().devices().add(me);
        await(scope.store.storage->saveLocalDevice(QString::fromStdString(me.id), QString::fromStdString(me.publicKey)));
        await(scope.registry.read(devicesProvider)->fetchDevices());
        return me.id;
    }
    QString meshOf(const std::string &id) {
        const std::string address = backend().devices().findById(id)->meshAddress;
        return QString::fromStdString(address.substr(0, address.find('/')));
    }
    void openDevice(const std::string &id) {
        router->push(QStringLiteral("/devices/") + QString::fromStdString(id));
        ASSERT_TRUE(ui.waitFor([&] {
            QObject *vm = ui.object("detailVm");
            return vm && vm->property("deviceId").toString() == QString::fromStdString(id) && vm->property("loaded").toBool();
        }));
        settle("deviceDetailScreen");
    }
    // Connects (or disconnects) this machine for real against the backend, in virtual time.
    void runSession(QCoro::Task<> task, VpnConnectionStatus until) {
        tarnvale::testing::TaskProbe probe(std::move(task));
        ConnectionNotifier &connection = *scope.registry.read(connectionProvider);
        ASSERT_TRUE(ui.waitFor([&] {
            scope.clock->advance(std::chrono::milliseconds(100));
            return connection.state().status == until && probe.done();
        })) << connectionStatusText(connection.state().status).toStdString();
    }
    void settle(const char *page) {
        ASSERT_TRUE(ui.waitFor([&] {
            QTest::qWait(100);
            QQuickItem *item = ui.item(page);
            return item && item->isVisible() && item->x() == 0;
        })) << page;
    }

    AuthScope scope;
    std::unique_ptr<TarnvaleApp> app;
    Ui ui{nullptr};
    Router *router = nullptr;
};

} // namespace

// The home server's page: its live connection, a setting switched, renamed, the share sheet for
// it, and revoked.
TEST(DeviceDetailScreen, ConnectionsSettingsShareRenameAndRevoke) {
    Demo demo;
    Ui &ui = demo.ui;
    const std::string server = demo.idOf("Home Server");
    demo.router->selectTab(1);
    demo.router->push(QStringLiteral("/devices/") + QString::fromStdString(server));
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("connection_0"); }));
    demo.settle("deviceDetailScreen");
    EXPECT_EQ(textOf(ui.inside(ui.item("connection_0"), "connectionActivity")), QStringLiteral("1h 2m active - 46 MB"));
    EXPECT_TRUE(ui.shown("localExit")) << "linux: the local exit switch";
    EXPECT_FALSE(ui.shown("proxyTunnel"));
    EXPECT_FALSE(ui.shown("fileSyncTile")) << "not this machine";
    EXPECT_TRUE(ui.item("inviteButton")->isEnabled());

    // A switch shows what the backend saved.
    ui.click("exitNodeCapableSwitch");
    ASSERT_TRUE(ui.waitFor([&] { return !demo.record("Home Server").isExitNodeCapable; }));
    ASSERT_TRUE(ui.waitFor([&] { return !ui.item("exitNodeCapableSwitch")->property("checked").toBool(); }));
    ui.click("sharingAllowedSwitch");
    ASSERT_TRUE(ui.waitFor([&] { return !ui.item("inviteButton")->isEnabled(); }));
    EXPECT_EQ(textOf(ui.item("shareSubtitle")), QStringLiteral("Turn on Sharing Allowed to send invites"));
    EXPECT_FALSE(ui.item("shareAction")->isEnabled());
    ui.click("sharingAllowedSwitch");
    ASSERT_TRUE(ui.waitFor([&] { return ui.item("inviteButton")->isEnabled(); }));

    // The share sheet opens for this device only.
    ui.click("inviteButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("fixedDeviceField"); }));
    EXPECT_EQ(textOf(ui.item("fixedDeviceField")), QStringLiteral("Home Server"));
    QMetaObject::invokeMethod(ui.object("shareSheet"), "close");
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("fixedDeviceField"); }));

    // Rename: blanks change nothing; a name is saved trimmed.
    ui.click("editName");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("deviceNameEditor"); }));
    ui.type("deviceNameEditor", QStringLiteral("   "));
    ui.click("saveName");
    EXPECT_TRUE(ui.shown("deviceNameEditor")) << "still editing";
    ui.type("deviceNameEditor", QStringLiteral("  Attic Server "));
    ui.click("saveName");
    ASSERT_TRUE(ui.waitFor([&] { return textOf(ui.item("deviceName")) == QStringLiteral("Attic Server"); }));
    EXPECT_TRUE(demo.idOf("Attic Server") == server);

    ui.scrollTo("detailScroll", ui.item("revokeButton"));
    ui.click("revokeButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("revokeConfirm"); }));
    ui.click("revokeConfirm");
    ASSERT_TRUE(ui.waitFor([&] { return demo.idOf("Attic Server").empty(); }));
    ASSERT_TRUE(ui.waitFor([&] { return demo.router->location() == QStringLiteral("/devices"); }));
}

// Home: the home server's bridge gets a direct connection, a new partner and a hub; the garage
// node's auto-connect target is flipped.
TEST(HeadlessPanels, BridgePairConnectionTypeAndFlip) {
    Demo demo;
    Ui &ui = demo.ui;
    demo.backend().sessions().setRelays(nlohmann::ordered_json::array(
        {{{"id", "relay-1"}, {"name", ""}, {"region", "eu-central"}, {"public_ip", "192.0.2.7"}}}));
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("bridgePanel"); }));
    // Rows are made again when the device list changes: look them up each time.
    const auto row = [&] { return ui.item("bridgeRow_Home Server"); };
    ASSERT_TRUE(ui.waitFor([&] { return textOf(ui.inside(row(), "bridgeStatus")) == QStringLiteral("Paired → Garage Pi"); }));
    EXPECT_EQ(textOf(ui.inside(row(), "connectionText")), QStringLiteral("Via Hub (auto)"));
    EXPECT_FALSE(ui.inside(ui.item("bridgeRow_Garage Pi"), "pairButton")->isVisible()) << "off: no buttons";

    const auto scrollTo = [&](QQuickItem *item) { ui.scrollTo("homeScroll", item); };
    scrollTo(row());
    ui.clickOn(ui.inside(row(), "connectionButton"), "connectionButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("hub_relay-1"); }));
    EXPECT_TRUE(ui.item("directIpv4")->isEnabled());
    EXPECT_TRUE(ui.item("directIpv6")->isEnabled()) << "the garage node reported both addresses";
    ui.click("directIpv4");
    ASSERT_TRUE(ui.waitFor([&] { return demo.record("Home Server").bridgeConnectionType == "direct_ipv4"; }));
    ASSERT_TRUE(ui.waitFor([&] { return textOf(ui.inside(ui.item("bridgeRow_Home Server"), "connectionText")) == QStringLiteral("Direct IPv4"); }));

    // A different partner, then a chosen hub (listed by its region: it has no name).
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("directIpv4"); }));
    ui.clickOn(ui.inside(ui.item("bridgeRow_Home Server"), "pairButton"), "pairButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("pairChoice_Office Workstation"); }));
    EXPECT_TRUE(ui.item("pairChoice_Garage Pi")->property("highlighted").toBool());
    ui.click("pairChoice_Office Workstation");
    ASSERT_TRUE(ui.waitFor([&] { return demo.record("Home Server").bridgePairId == demo.idOf("Office Workstation"); }));
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("pairChoice_Office Workstation"); }));
    ui.clickOn(ui.inside(ui.item("bridgeRow_Home Server"), "connectionButton"), "connectionButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("hub_relay-1"); }));
    EXPECT_EQ(ui.item("hub_relay-1")->property("title").toString(), QStringLiteral("eu-central"));
    ui.click("hub_relay-1");
    ASSERT_TRUE(ui.waitFor([&] { return demo.record("Home Server").bridgeRelayHubId == std::optional<std::string>("relay-1"); }));
    EXPECT_EQ(demo.record("Home Server").bridgeConnectionType, "hub");
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("hub_relay-1"); })) << "the sheet has closed";

    // flip: the garage node dialled into the home server; now the server dials into it.
    const auto pairing = [&] { return ui.item("pairingRow_Garage Pi"); };
    ASSERT_TRUE(ui.waitFor([&] { return textOf(ui.inside(pairing(), "targetName")) == QStringLiteral("Home Server"); }));
    scrollTo(pairing());
    ui.clickOn(ui.inside(pairing(), "flipLink"), "flipLink");
    ASSERT_TRUE(ui.waitFor([&] { return demo.record("Home Server").autoConnectTargetId == demo.idOf("Garage Pi"); }));
    EXPECT_EQ(demo.record("Garage Pi").autoConnectTargetId, std::nullopt);
    ASSERT_TRUE(ui.waitFor([&] {
        return textOf(ui.inside(ui.item("pairingRow_Home Server"), "targetName")) == QStringLiteral("Garage Pi") &&
               ui.inside(ui.item("pairingRow_Garage Pi"), "setTargetBox")->isVisible();
    }));
}

// A reload of the devices keeps the rows (and a sheet opened from one works on); a node that
// left the list takes its open sheet with it.
TEST(HeadlessPanels, RowsOutliveAReloadAndASheetOfAGoneRowCloses) {
    Demo demo;
    Ui &ui = demo.ui;
    DevicesNotifier &devices = *demo.scope.registry.read(devicesProvider);
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("bridgePanel"); }));
    ASSERT_TRUE(ui.waitFor([&] { return ui.inside(ui.item("bridgeRow_Home Server"), "pairButton")->isVisible(); }));
    const QPointer<QQuickItem> row = ui.item("bridgeRow_Home Server");
    ui.scrollTo("homeScroll", row);
    ui.clickOn(ui.inside(row, "pairButton"), "pairButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("pairChoice_Office Workstation"); }));

    await(devices.fetchDevices());
    QCoreApplication::processEvents();
    ASSERT_TRUE(row) << "the reload kept the row";
    EXPECT_EQ(ui.item("bridgeRow_Home Server"), row.data());
    ASSERT_TRUE(ui.shown("pairChoice_Office Workstation"));
    ui.click("pairChoice_Office Workstation");
    ASSERT_TRUE(ui.waitFor([&] { return demo.record("Home Server").bridgePairId == demo.idOf("Office Workstation"); }));
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("pairChoice_Office Workstation"); }));

    ui.clickOn(ui.inside(row, "pairButton"), "pairButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("pairChoice_Garage Pi"); }));
    demo.backend().devices().remove(demo.scope.ownerId(), demo.idOf("Home Server"));
    await(devices.fetchDevices());
    ASSERT_TRUE(ui.waitFor([&] { return !row; })) << "the node left the list";
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("pairChoice_Garage Pi"); })) << "its sheet closed";
    EXPECT_FALSE(ui.object("pairSheet")->property("opened").toBool());
}

// Every device page shows the device's mesh address with a copy button, this machine's page its
// own, and while connected the home card shows both ends' addresses.
TEST(DeviceDetailScreen, MeshAddressesOnThePagesAndTheHomeCard) {
    Demo demo;
    Ui &ui = demo.ui;
    const std::string me = demo.addThisMachine();
    const std::string server = demo.idOf("Home Server");
    demo.router->selectTab(1);
    demo.openDevice(server);
    ASSERT_TRUE(ui.waitFor([&] { return textOf(ui.item("meshIp")) == demo.meshOf(server); }))
        << textOf(ui.item("meshIp")).toStdString();
    EXPECT_EQ(ui.item("meshIp")->property("textFormat").toInt(), int(Qt::PlainText));
    EXPECT_EQ(textOf(ui.item("publicIp")), QStringLiteral("198.51.100.24")) << "the network rows stay";
    QGuiApplication::clipboard()->clear();
    ui.click("copyMeshIp");
    EXPECT_TRUE(ui.waitFor([&] { return QGuiApplication::clipboard()->text() == demo.meshOf(server); }));

    demo.router->pop();
    demo.openDevice(me);
    ASSERT_TRUE(ui.waitFor([&] { return textOf(ui.item("meshIp")) == demo.meshOf(me); }))
        << textOf(ui.item("meshIp")).toStdString();

    demo.router->selectTab(0);
    EXPECT_TRUE(textOf(ui.item("ownMeshLine")).isEmpty()) << "not connected";
    demo.runSession(demo.scope.registry.read(connectionProvider)
                        ->connect(QStringLiteral("peer"), QStringLiteral("auto"), QString::fromStdString(me),
                                  QString::fromStdString(server), QStringLiteral("device")),
                    VpnConnectionStatus::connected);
    ASSERT_TRUE(ui.waitFor([&] { return textOf(ui.item("ownMeshLine")) == QStringLiteral("Mesh IP: ") + demo.meshOf(me); }))
        << textOf(ui.item("ownMeshLine")).toStdString();
    ASSERT_TRUE(ui.waitFor([&] {
        return textOf(ui.item("peerMeshLine")) == QStringLiteral("Peer mesh IP: ") + demo.meshOf(server);
    })) << textOf(ui.item("peerMeshLine")).toStdString();
    ui.click("peerMeshCopy");
    EXPECT_TRUE(ui.waitFor([&] { return QGuiApplication::clipboard()->text() == demo.meshOf(server); }));
    ui.click("ownMeshCopy");
    EXPECT_TRUE(ui.waitFor([&] { return QGuiApplication::clipboard()->text() == demo.meshOf(me); }));
    demo.runSession(demo.scope.registry.read(connectionProvider)->disconnect(), VpnConnectionStatus::disconnected);
    EXPECT_TRUE(ui.waitFor([&] { return !ui.shown("ownMeshLine"); }));
}

// A node's page lists this machine's session as soon as it connects and drops it when it
// disconnects, without a click; while shown it refreshes every 10 s, while hidden never, and
// shown again it refreshes at once.
TEST(DeviceDetailScreen, ActiveConnectionsFollowThisMachineAndRefreshOnlyWhileShown) {
    Demo demo;
    Ui &ui = demo.ui;
    const std::string me = demo.addThisMachine();
    const std::string server = demo.idOf("Home Server");
    demo.router->selectTab(1);
    demo.openDevice(server);
    const std::string path = "/devices/" + server + "/active-connections";
    const auto fetches = [&] { return demo.backend().requestCount(path); };
    const auto rows = [&] {
        QObject *vm = ui.object("detailVm");
        return vm && vm->property("connectionsStatus").toString() == QStringLiteral("loaded")
                   ? vm->property("connections").toList().size()
                   : qsizetype(-1);
    };
    ASSERT_TRUE(ui.waitFor([&] { return rows() == 1; })) << "the seeded session";

    ConnectionNotifier &connection = *demo.scope.registry.read(connectionProvider);
    demo.runSession(connection.connect(QStringLiteral("peer"), QStringLiteral("auto"), QString::fromStdString(me),
                                       QString::fromStdString(server), QStringLiteral("device")),
                    VpnConnectionStatus::connected);
    EXPECT_TRUE(ui.waitFor([&] { return rows() == 2; })) << "this machine's session, without a click";
    demo.runSession(connection.disconnect(), VpnConnectionStatus::disconnected);
    EXPECT_TRUE(ui.waitFor([&] { return rows() == 1; })) << "the ended session gone, without a click";

    tarnvale::testing::spin(200);
    int seen = fetches();
    demo.scope.clock->advance(DeviceDetailViewModel::connectionsRefreshPeriod);
    EXPECT_TRUE(ui.waitFor([&] { return fetches() == seen + 1; })) << "every 10 s while shown";

    demo.router->selectTab(0);
    ASSERT_TRUE(ui.waitFor([&] { return !ui.item("deviceDetailScreen")->isVisible(); }));
    tarnvale::testing::spin(200);
    seen = fetches();
    for (int i = 0; i < 4; ++i) {
        demo.scope.clock->advance(DeviceDetailViewModel::connectionsRefreshPeriod);
        tarnvale::testing::spin(50);
    }
    demo.runSession(connection.connect(QStringLiteral("peer"), QStringLiteral("auto"), QString::fromStdString(me),
                                       QString::fromStdString(server), QStringLiteral("device")),
                    VpnConnectionStatus::connected);
    tarnvale::testing::spin(200);
    EXPECT_EQ(fetches(), seen) << "hidden: neither the period nor a connect refreshes";

    demo.router->selectTab(1);
    EXPECT_TRUE(ui.waitFor([&] { return fetches() == seen + 1; })) << "shown again: at once";
    EXPECT_TRUE(ui.waitFor([&] { return rows() == 2; }));
    demo.runSession(connection.disconnect(), VpnConnectionStatus::disconnected);
}
