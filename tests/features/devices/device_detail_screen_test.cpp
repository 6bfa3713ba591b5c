// The device page and the headless node panels in the real window against the dev backend's
// demo world.
#include "app/app_context.h"
#include "app/tarnvale_app.h"
#include "features/devices/providers/devices_notifier.h"
#include "features/devices/screens/device_detail_view_model.h"
#include "features/devices/services/node_status.h"
#include "features/devices/providers/exit_node_runtime_controller.h"
#include "features/vpn/providers/connection_notifier.h"
#include "support/auth_scope.h"
#include "support/counting_node_runtime.h"
#include "support/ui_driver.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tarnvale;
using tarnvale::testing::AuthScope;
using tarnvale::testing::await;
using tarnvale::testing::Ui;
using tarnvale::testing::textOf;

namespace {

// Runs the whole app in a window on a seeded backend, finds items by object name, and checks both
// the text shown and the record the backend holds. Demo prepares each test in a fixed order:
// overrides, demo data, sign-in, a device fetch, then the app, until the router is in the shell.
// Timed work such as the page refresh follows scope.clock, which the tests advance by hand, while
// waitFor polls as events are processed. After a click a test has to wait for the result, since
// the request and the redraw come later.
struct Demo {
    // `prepare` runs before the app starts (overrides of its entries).
    explicit Demo(const std::function<void(AuthScope &)> &prepare = {}) {
        // Comes before the first registry read made here, so the overrides are in place when the
        // app asks for its services.
        if (prepare) {
            prepare(scope);
        }
        // Seeded before the fetch below, so the first device list already holds the demo devices.
        backend().seedDemo(scope.ownerId());
        scope.signIn();
        await(scope.registry.read(devicesProvider)->fetchDevices());
        app = std::make_unique<TarnvaleApp>(scope.registry);
        // ASSERT macros return from the function, which a constructor doesn't allow, so a failed
        // start is recorded and the test body still runs.
        EXPECT_TRUE(app->start());
        ui.window = app->window();
        ui.window->resize(1120, 1500);
        ui.window->show();
        app->onFirstFrame();
        router = app->context()->router();
        EXPECT_TRUE(ui.waitFor([&] { return router->inShell(); }));
    }
    devbackend::DevBackend &backend() { return scope.server.backend(); }
    // Looks the device up by its current name, so a renamed device is found only under the new
    // one. An empty string means there is no such device, which the revoke test uses as its sign
    // that the device is gone.
    std::string idOf(const std::string &name) {
        for (const auto &device : backend().devices().list(scope.ownerId())) {
            if (device.deviceName == name) {
                return device.id;
            }
        }
        return {};
    }
    // The name has to exist. Each call returns a fresh copy, which is why the waits below call it
    // again inside their conditions.
    devbackend::DeviceRecord record(const std::string &name) { return *backend().devices().get(scope.ownerId(), idOf(name)); }
    // Registers this machine as a device of the account and lets the app know it.
    std::string addThisMachine() {
        devbackend::DeviceRecord me;
        me.ownerId = scope.ownerId();
        me.deviceName = "This Laptop";
        me.platform = "linux";
        // Takes the key from this machine's stored identity, so the backend record and the local
        // one carry the same key.
        me.publicKey = await(scope.store.storage->getOrCreateLocalDeviceIdentity()).publicKey.toStdString();
        me = backend().devices().add(me);
        // Has to follow the add, because the backend assigns the id. The fetch after it brings the
        // new device into the app's list.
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
        // Compares the model's deviceId as well as its loaded flag, so a model still holding
        // another device isn't taken for the one just opened. A failed ASSERT leaves only this
        // helper, and the calling test goes on.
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
            // Each poll moves the clock by 100 ms, so the delays inside the connection code pass
            // without real waiting. Other timers on the same clock, such as the page refresh, move
            // along too.
            scope.clock->advance(std::chrono::milliseconds(100));
            return connection.state().status == until && probe.done();
        })) << connectionStatusText(connection.state().status).toStdString();
    }
    // Waits until the page is visible and stands at x 0. A click on a page still sliding in could
    // miss its item.
    void settle(const char *page) {
        ASSERT_TRUE(ui.waitFor([&] {
            // Lets the event loop run before each look, so a transition that was only just asked
            // for has time to start.
            QTest::qWait(100);
            QQuickItem *item = ui.item(page);
            return item && item->isVisible() && item->x() == 0;
        })) << page;
    }

    // Declared first and so destroyed last: the app is built on this scope's registry and has to
    // go before it.
    AuthScope scope;
    std::unique_ptr<TarnvaleApp> app;
    Ui ui{nullptr};
    Router *router = nullptr;
};

// The helper as the app meets it without root: `id` says 1000, pkexec is found, and the two
// reports answer from a script. Records every run.
struct HelperDouble : ProgramRunner {
    // Read again at each run, so a test can change the report between two refreshes and see the
    // page follow.
    QString status;
    QString peers;
    bool declined = false; // pkexec's answer when the admin prompt is dismissed
    QStringList runs;
    QCoro::Task<ProgramOutcome> run(QString program, QStringList arguments) override {
        // Recorded before any branch is taken, so declined and unscripted runs count too.
        runs << program + u' ' + arguments.join(u' ');
        ProgramOutcome outcome;
        if (program == QStringLiteral("id")) {
            outcome.standardOutput = QStringLiteral("1000\n");
        } else if (program == QStringLiteral("which")) {
            // Comes before the two reports, so a dismissed prompt blocks both of them, while id
            // and which still answer.
            outcome.standardOutput = QStringLiteral("/usr/bin/pkexec\n");
        } else if (declined) {
            // Under pkexec the first argument is the helper's path and the second is the command,
            // hence value(1). value gives an empty string when the list is too short, which ends
            // in the unscripted branch.
            outcome.exitCode = 126;
        } else if (arguments.value(1) == QStringLiteral("status")) {
            outcome.standardOutput = status;
        } else if (arguments.value(1) == QStringLiteral("node-peers")) {
            outcome.standardOutput = peers;
        } else {
            outcome.exitCode = 1;
            outcome.standardError = QStringLiteral("not scripted");
        }
        co_return outcome;
    }
};

} // namespace

// This machine serving as a node: its page shows the peer by its device's name with handshake
// age and bytes, the exit's health and a plain sentence for what is wrong, read through the
// helper's password-free name (never its diagnostics), and again while shown.
TEST(DeviceDetailScreen, ThisMachineWhileItServesShowsPeersAndExitHealth) {
    QTemporaryDir helperDir;
    // The files can stay empty: every run goes to HelperDouble, so nothing executes them, and only
    // their paths are used.
    for (const char *name : {"tarnvale_linux_helper", "tarnvale_linux_helper_client"}) {
        QFile file(helperDir.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    auto helper = std::make_shared<HelperDouble>();
    Demo demo([&](AuthScope &scope) {
        scope.registry.overrideValue(exitNodeRuntimeServiceProvider, std::shared_ptr<ExitNodeRuntimeService>(std::make_shared<tarnvale::testing::CountingNodeRuntime>()));
        // NodeStatusReader itself is the real one and only the runner beneath it is replaced, so
        // the commands it builds and its reading of the reports are part of the test.
        scope.registry.overrideValue(nodeStatusReaderProvider, std::make_shared<NodeStatusReader>(helper, helperDir.path()));
    });
    Ui &ui = demo.ui;
    // Taken from the scope's clock and not from the system, so that a handshake at now - 42 reads
    // as 42 s ago on the page.
    const qint64 now = demo.scope.clock->now().toSecsSinceEpoch();
    const std::string phoneKey = demo.record("Pixel 8").publicKey;
    // Just one fault is meant to be reported here: forwarding is off. breakout_routing_configured
    // is false as well, but prefer_local_exit_breakout is off, so it brings no second sentence.
    helper->status = QStringLiteral(R"({"enabled":true,"healthy":false,"prefer_local_exit_breakout":false,
        "ip_forward_enabled":false,"vpn_interface_detected":true,"vpn_interface_up":true,"wan_interface_detected":true,
        "wan_interface_up":true,"nat_configured":true,"forward_rules_configured":true,"route_installed":true,
        "client_cidr_matched":true,"breakout_routing_configured":false,"vpn_if":"TarnvaleNode","wan_if":"eth0",
        "client_cidr":"100.64.0.9/32","error_reason":"forwarding off"})");
    // The peer carries only a public key. The page finds the name Pixel 8 by matching that key
    // with the account's devices.
    helper->peers = QStringLiteral(R"({"vpn_if":"TarnvaleNode","exists":true,"peers":[{"public_key":"%1",
        "latest_handshake":%2,"rx_bytes":2048,"tx_bytes":512}]})")
                        .arg(QString::fromStdString(phoneKey))
                        .arg(now - 42);
    const std::string me = demo.addThisMachine();
    demo.backend().devices().update(demo.scope.ownerId(), me, [](devbackend::DeviceRecord &r) { r.isNodeApproved = true; });
    // The approval was written straight to the backend, so the app's list is out of date until it
    // is fetched again.
    await(demo.scope.registry.read(devicesProvider)->fetchDevices());

    demo.router->selectTab(1);
    demo.openDevice(me);
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("nodePeer_0"); })) << helper->runs.join(u'|').toStdString();
    EXPECT_EQ(textOf(ui.inside(ui.item("nodePeer_0"), "nodePeerName")), QStringLiteral("Pixel 8"));
    EXPECT_EQ(textOf(ui.inside(ui.item("nodePeer_0"), "nodePeerHandshake")), QStringLiteral("Handshake 42 s ago"));
    // 2048 bytes make 2.0 KiB and 512 stay bytes. The units here are KiB, where the session tiles
    // write KB.
    EXPECT_EQ(textOf(ui.inside(ui.item("nodePeer_0"), "nodePeerTraffic")), QStringLiteral("2.0 KiB received, 512 B sent"));
    EXPECT_TRUE(ui.shown("exitWarning_0"));
    EXPECT_EQ(textOf(ui.item("exitWarning_0")),
              QStringLiteral("Exit service is on but IP forwarding is off: devices using this exit have no internet."));
    // The item may not exist at all, so it is looked up before it is asked whether it is shown.
    EXPECT_FALSE(ui.item("exitWarning_1") && ui.shown("exitWarning_1")) << "one fault, one sentence";
    EXPECT_EQ(textOf(ui.item("exitRow_IP forwarding")), QStringLiteral("Off"));
    EXPECT_EQ(textOf(ui.item("exitRow_NAT")), QStringLiteral("In place"));
    EXPECT_EQ(textOf(ui.item("exitRow_Uplink")), QStringLiteral("eth0"));
    // The expected command names the client file and not the plain helper, although both exist in
    // the folder.
    const QString client = helperDir.filePath(QStringLiteral("tarnvale_linux_helper_client"));
    EXPECT_TRUE(helper->runs.contains(QStringLiteral("/usr/bin/pkexec ") + client + QStringLiteral(" status")))
        << helper->runs.join(u'|').toStdString();
    EXPECT_TRUE(helper->runs.contains(QStringLiteral("/usr/bin/pkexec ") + client + QStringLiteral(" node-peers --vpn-if TarnvaleNode")));
    for (const QString &run : helper->runs) {
        EXPECT_FALSE(run.contains(QStringLiteral("diagnostics"))) << run.toStdString();
    }

    // Mended, and read again on the page's 10-second refresh.
    helper->status.replace(QStringLiteral(R"("ip_forward_enabled":false)"), QStringLiteral(R"("ip_forward_enabled":true)"));
    helper->status.replace(QStringLiteral(R"("healthy":false)"), QStringLiteral(R"("healthy":true)"));
    // One full period is enough to make the page read the report again. No click is involved.
    demo.scope.clock->advance(DeviceDetailViewModel::connectionsRefreshPeriod);
    EXPECT_TRUE(ui.waitFor([&] { return textOf(ui.item("exitRow_IP forwarding")) == QStringLiteral("On"); }));
    // Either outcome counts as cleared: the warning item has been removed, or it is still there
    // but hidden.
    EXPECT_TRUE(ui.waitFor([&] { return !ui.item("exitWarning_0") || !ui.shown("exitWarning_0"); }));

    // Where polkit asks for a password after all and the prompt is dismissed, the page says so
    // and does not prompt again every period.
    helper->declined = true;
    demo.scope.clock->advance(DeviceDetailViewModel::connectionsRefreshPeriod);
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("nodeError"); }));
    // Counted only after the error is on the page, so the declined run itself is already included.
    const qsizetype asked = helper->runs.size();
    demo.scope.clock->advance(DeviceDetailViewModel::connectionsRefreshPeriod * 3);
    // Gives a run that was wrongly started time to show up in the list before the counts are
    // compared.
    tarnvale::testing::spin(200);
    EXPECT_EQ(helper->runs.size(), asked) << helper->runs.join(u'|').toStdString();

    // Another device's page has no node card.
    demo.router->pop();
    demo.openDevice(demo.idOf("Home Server"));
    EXPECT_FALSE(ui.shown("nodeCard"));
}

// The home server's page: its live connection, a setting switched, renamed, the share sheet for
// it, and revoked.
TEST(DeviceDetailScreen, ConnectionsSettingsShareRenameAndRevoke) {
    Demo demo;
    Ui &ui = demo.ui;
    // The id is taken once, at the start, because the device's name changes later in the test.
    const std::string server = demo.idOf("Home Server");
    demo.router->selectTab(1);
    demo.router->push(QStringLiteral("/devices/") + QString::fromStdString(server));
    // Waits for the session tile, which needs its own request, and not just for the page to open.
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("connection_0"); }));
    demo.settle("deviceDetailScreen");
    EXPECT_EQ(textOf(ui.inside(ui.item("connection_0"), "connectionActivity")), QStringLiteral("1h 2m active - 46 MB"));
    EXPECT_TRUE(ui.shown("localExit")) << "linux: the local exit switch";
    EXPECT_FALSE(ui.shown("proxyTunnel"));
    EXPECT_FALSE(ui.shown("fileSyncTile")) << "not this machine";
    EXPECT_TRUE(ui.item("inviteButton")->isEnabled());

    // A switch shows what the backend saved.
    ui.click("exitNodeCapableSwitch");
    // The store is checked first and the switch second: the switch follows the saved record, so it
    // can lag behind the backend for a moment.
    ASSERT_TRUE(ui.waitFor([&] { return !demo.record("Home Server").isExitNodeCapable; }));
    ASSERT_TRUE(ui.waitFor([&] { return !ui.item("exitNodeCapableSwitch")->property("checked").toBool(); }));
    ui.click("sharingAllowedSwitch");
    // Turning sharing off disables the invite button and the share action together, and the
    // subtitle tells the user why. It is turned on again below because the share sheet needs it.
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
    // Waits until the sheet is gone, since an open sheet would stand in the way of the next click.
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("fixedDeviceField"); }));

    // Rename: blanks change nothing; a name is saved trimmed.
    ui.click("editName");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("deviceNameEditor"); }));
    ui.type("deviceNameEditor", QStringLiteral("   "));
    ui.click("saveName");
    // Looked at right away: a name of spaces only is turned down without leaving the editor.
    EXPECT_TRUE(ui.shown("deviceNameEditor")) << "still editing";
    ui.type("deviceNameEditor", QStringLiteral("  Attic Server "));
    ui.click("saveName");
    ASSERT_TRUE(ui.waitFor([&] { return textOf(ui.item("deviceName")) == QStringLiteral("Attic Server"); }));
    // The same id is found under the new name, so the device was renamed and not added again.
    EXPECT_TRUE(demo.idOf("Attic Server") == server);

    // The button can lie outside the visible part of the page, and a click there wouldn't reach
    // it.
    ui.scrollTo("detailScroll", ui.item("revokeButton"));
    ui.click("revokeButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("revokeConfirm"); }));
    ui.click("revokeConfirm");
    // An empty id means the backend no longer lists the device. Only then is the page expected to
    // go back to the list.
    ASSERT_TRUE(ui.waitFor([&] { return demo.idOf("Attic Server").empty(); }));
    ASSERT_TRUE(ui.waitFor([&] { return demo.router->location() == QStringLiteral("/devices"); }));
}

// Home: the home server's bridge gets a direct connection, a new partner and a hub; the garage
// node's auto-connect target is flipped.
TEST(HeadlessPanels, BridgePairConnectionTypeAndFlip) {
    Demo demo;
    Ui &ui = demo.ui;
    // The name is left empty so that the sheet has to fall back to the region. Set here, before
    // the connection sheet is opened for the first time.
    demo.backend().sessions().setRelays(nlohmann::ordered_json::array(
        {{{"id", "relay-1"}, {"name", ""}, {"region", "eu-central"}, {"public_ip", "192.0.2.7"}}}));
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("bridgePanel"); }));
    // Rows are made again when the device list changes: look them up each time.
    const auto row = [&] { return ui.item("bridgeRow_Home Server"); };
    // Part of the demo data: the home server starts out paired with the garage node and with no
    // relay chosen.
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
    // The record is waited for first and the row's text after it, since the row is updated once
    // the answer is back.
    ASSERT_TRUE(ui.waitFor([&] { return demo.record("Home Server").bridgeConnectionType == "direct_ipv4"; }));
    ASSERT_TRUE(ui.waitFor([&] { return textOf(ui.inside(ui.item("bridgeRow_Home Server"), "connectionText")) == QStringLiteral("Direct IPv4"); }));

    // A different partner, then a chosen hub (listed by its region: it has no name).
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("directIpv4"); }));
    ui.clickOn(ui.inside(ui.item("bridgeRow_Home Server"), "pairButton"), "pairButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("pairChoice_Office Workstation"); }));
    // The current partner is marked in the list, so the user can see what a new choice would
    // replace.
    EXPECT_TRUE(ui.item("pairChoice_Garage Pi")->property("highlighted").toBool());
    ui.click("pairChoice_Office Workstation");
    ASSERT_TRUE(ui.waitFor([&] { return demo.record("Home Server").bridgePairId == demo.idOf("Office Workstation"); }));
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("pairChoice_Office Workstation"); }));
    ui.clickOn(ui.inside(ui.item("bridgeRow_Home Server"), "connectionButton"), "connectionButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("hub_relay-1"); }));
    EXPECT_EQ(ui.item("hub_relay-1")->property("title").toString(), QStringLiteral("eu-central"));
    ui.click("hub_relay-1");
    ASSERT_TRUE(ui.waitFor([&] { return demo.record("Home Server").bridgeRelayHubId == std::optional<std::string>("relay-1"); }));
    // Picking a hub also switches the type: it was direct_ipv4 after the first choice and is hub
    // again now, without a separate click.
    EXPECT_EQ(demo.record("Home Server").bridgeConnectionType, "hub");
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("hub_relay-1"); })) << "the sheet has closed";

    // flip: the garage node dialled into the home server; now the server dials into it.
    const auto pairing = [&] { return ui.item("pairingRow_Garage Pi"); };
    // The starting point of the flip: the garage node's target is the home server.
    ASSERT_TRUE(ui.waitFor([&] { return textOf(ui.inside(pairing(), "targetName")) == QStringLiteral("Home Server"); }));
    scrollTo(pairing());
    ui.clickOn(ui.inside(pairing(), "flipLink"), "flipLink");
    ASSERT_TRUE(ui.waitFor([&] { return demo.record("Home Server").autoConnectTargetId == demo.idOf("Garage Pi"); }));
    // Read without a wait: the garage node's own target has to be cleared by the time the home
    // server's is set.
    EXPECT_EQ(demo.record("Garage Pi").autoConnectTargetId, std::nullopt);
    // Both rows have to follow: the home server's now names its target, and the garage node's
    // offers the box for setting one.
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
    // A QPointer turns null when its item is destroyed. That lets the test tell a row that was
    // kept from one made again under the same name, and notice later that the row is gone.
    const QPointer<QQuickItem> row = ui.item("bridgeRow_Home Server");
    ui.scrollTo("homeScroll", row);
    ui.clickOn(ui.inside(row, "pairButton"), "pairButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("pairChoice_Office Workstation"); }));

    await(devices.fetchDevices());
    // Runs the updates the new list has queued, so a row that was about to be replaced would be
    // gone by the next check.
    QCoreApplication::processEvents();
    ASSERT_TRUE(row) << "the reload kept the row";
    // Compares the objects themselves, because a new row would have the same object name.
    EXPECT_EQ(ui.item("bridgeRow_Home Server"), row.data());
    ASSERT_TRUE(ui.shown("pairChoice_Office Workstation"));
    // Shows that the sheet still works after the reload: the choice is written to the row's
    // device.
    ui.click("pairChoice_Office Workstation");
    ASSERT_TRUE(ui.waitFor([&] { return demo.record("Home Server").bridgePairId == demo.idOf("Office Workstation"); }));
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("pairChoice_Office Workstation"); }));

    // The sheet is opened once more and left open, so that the row disappears underneath it.
    ui.clickOn(ui.inside(row, "pairButton"), "pairButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("pairChoice_Garage Pi"); }));
    // Removed in the backend, behind the app's back. The app learns of it only from the fetch that
    // follows.
    demo.backend().devices().remove(demo.scope.ownerId(), demo.idOf("Home Server"));
    await(devices.fetchDevices());
    ASSERT_TRUE(ui.waitFor([&] { return !row; })) << "the node left the list";
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("pairChoice_Garage Pi"); })) << "its sheet closed";
    // Checks the sheet's own state as well, since its choices could be hidden while it still
    // counts as open.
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
    // Plain text means that an address coming from the backend is shown as it is and not read as
    // markup.
    EXPECT_EQ(ui.item("meshIp")->property("textFormat").toInt(), int(Qt::PlainText));
    EXPECT_EQ(textOf(ui.item("publicIp")), QStringLiteral("198.51.100.24")) << "the network rows stay";
    // Emptied first, so that text left from earlier can't pass for a successful copy.
    QGuiApplication::clipboard()->clear();
    ui.click("copyMeshIp");
    EXPECT_TRUE(ui.waitFor([&] { return QGuiApplication::clipboard()->text() == demo.meshOf(server); }));

    demo.router->pop();
    demo.openDevice(me);
    ASSERT_TRUE(ui.waitFor([&] { return textOf(ui.item("meshIp")) == demo.meshOf(me); }))
        << textOf(ui.item("meshIp")).toStdString();

    demo.router->selectTab(0);
    // The line has no text before a connection exists, so its later text has to come from this
    // session.
    EXPECT_TRUE(textOf(ui.item("ownMeshLine")).isEmpty()) << "not connected";
    // The session runs from this machine to the home server, so the own address is the laptop's
    // and the peer address is the server's.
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
    // The clipboard holds the peer's address by now, so this passes only if the second copy
    // replaces it.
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
    // Counts requests the backend received for this one device's sessions, which shows a refresh
    // even when the rows stay the same.
    const auto fetches = [&] { return demo.backend().requestCount(path); };
    // Gives -1 while there is no model or its sessions aren't loaded, so a list still loading
    // isn't mistaken for an empty one.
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
    // One session from the demo data plus this machine's own makes two.
    EXPECT_TRUE(ui.waitFor([&] { return rows() == 2; })) << "this machine's session, without a click";
    demo.runSession(connection.disconnect(), VpnConnectionStatus::disconnected);
    EXPECT_TRUE(ui.waitFor([&] { return rows() == 1; })) << "the ended session gone, without a click";

    // Lets refreshes caused by the disconnect finish, so that the count taken next is a steady
    // starting point.
    tarnvale::testing::spin(200);
    int seen = fetches();
    demo.scope.clock->advance(DeviceDetailViewModel::connectionsRefreshPeriod);
    EXPECT_TRUE(ui.waitFor([&] { return fetches() == seen + 1; })) << "every 10 s while shown";

    demo.router->selectTab(0);
    // The page is hidden by the tab change but still exists, which is the case this part is about.
    ASSERT_TRUE(ui.waitFor([&] { return !ui.item("deviceDetailScreen")->isVisible(); }));
    tarnvale::testing::spin(200);
    seen = fetches();
    // The clock moves one period at a time with a short pause after each, so a timer left running
    // would have four chances to send a request.
    for (int i = 0; i < 4; ++i) {
        demo.scope.clock->advance(DeviceDetailViewModel::connectionsRefreshPeriod);
        tarnvale::testing::spin(50);
    }
    // Connecting refreshed the page while it was shown. While it is hidden the same event must
    // send nothing.
    demo.runSession(connection.connect(QStringLiteral("peer"), QStringLiteral("auto"), QString::fromStdString(me),
                                       QString::fromStdString(server), QStringLiteral("device")),
                    VpnConnectionStatus::connected);
    tarnvale::testing::spin(200);
    EXPECT_EQ(fetches(), seen) << "hidden: neither the period nor a connect refreshes";

    demo.router->selectTab(1);
    // However many periods went by while the page was hidden, coming back costs one request.
    EXPECT_TRUE(ui.waitFor([&] { return fetches() == seen + 1; })) << "shown again: at once";
    // The second row is the session started while the page was hidden, so the refresh has brought
    // in what was missed.
    EXPECT_TRUE(ui.waitFor([&] { return rows() == 2; }));
    // Ends the session and waits for it, so the app isn't torn down while still connected.
    demo.runSession(connection.disconnect(), VpnConnectionStatus::disconnected);
}
