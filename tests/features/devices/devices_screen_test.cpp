/*
 * Drives the application through its real window against the dev backend and compares both ends of
 * a step: what the window shows, and what the backend or local storage holds afterwards. The tests
 * seed the demo devices, sign in, start the app on the scope's registry, show its window, call
 * onFirstFrame and then wait for the shell before clicking. Requests finish asynchronously, so
 * expectations on the window are mostly polled with waitFor, while the stores are read directly
 * once the window has caught up. The AuthScope is declared before the app, so its server, storage
 * and clock outlive the app that uses them.
 */
#include "app/app_context.h"
#include "app/tarnvale_app.h"
#include "features/devices/providers/devices_notifier.h"
#include "features/devices/screens/devices_view_model.h"
#include "support/auth_scope.h"
#include "support/ui_driver.h"

#include <gtest/gtest.h>

using namespace tarnvale;
using tarnvale::testing::AuthScope;
using tarnvale::testing::await;
using tarnvale::testing::Ui;

namespace {

// Reads the list's model rather than its drawn text. A missing list and an empty one both give an
// empty string, so this can be polled before the page exists.
QString firstTileName(const Ui &ui) {
    QQuickItem *list = ui.item("devicesList");
    const QVariantList tiles = list ? list->property("model").toList() : QVariantList();
    return tiles.isEmpty() ? QString() : tiles.first().toMap().value(QStringLiteral("name")).toString();
}

// The last notice, shown or already fading.
QString lastNoticeText(const Ui &ui) {
    // A notice that does not exist reads as empty text, which lets waitFor poll this from the
    // moment of the click.
    QQuickItem *notice = ui.item("notice");
    return notice ? notice->property("text").toString() : QString();
}

} // namespace

// Register this machine, see it first, rename it, revoke it, then reconnect to an existing
// record: all by clicks in the real window against the dev backend.
TEST(DevicesScreen, RegisterRenameRevokeAndReconnectThroughTheRealWindow) {
    AuthScope scope;
    // The id is needed to address the backend's stores directly. The account has to exist already,
    // since the result of the lookup is dereferenced here.
    const std::string userId =
        scope.server.backend().accounts().checkPassword(AuthScope::email.toStdString(), AuthScope::password.toStdString())->id;
    scope.server.backend().devices().seedDemo(userId);
    scope.signIn();

    TarnvaleApp app(scope.registry);
    ASSERT_TRUE(app.start());
    Ui ui{app.window()};
    ui.window->resize(1120, 1200);
    ui.window->show();
    app.onFirstFrame();
    Router *router = app.context()->router();
    ASSERT_TRUE(ui.waitFor([&] { return router->inShell() && ui.shown("tabBar"); }));

    ui.click("tabDevices");
    // The reconnect card stands for a machine without a stored device id: it is here now, goes
    // after registering, returns after the revoke and goes again after reconnecting.
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("devicesList") && ui.shown("reconnectCard"); }));
    EXPECT_EQ(firstTileName(ui), QStringLiteral("Travel MacBook"));

    // Register.
    ui.click("registerButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("deviceNameField"); }));
    // The spaces around the name are deliberate: the tile, the notice and the backend's name are
    // expected to be "Test Laptop", trimmed.
    ui.type("deviceNameField", QStringLiteral("  Test Laptop "));
    ui.click("registerConfirm");
    // The new device takes the first place, ahead of the seeded "Travel MacBook".
    ASSERT_TRUE(ui.waitFor([&] { return firstTileName(ui) == QStringLiteral("Test Laptop"); }));
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("reconnectCard"); }));
    ASSERT_TRUE(ui.waitFor([&] { return lastNoticeText(ui) == QStringLiteral("Device \"Test Laptop\" registered!"); }))
        << lastNoticeText(ui).toStdString();
    // The stored id is dereferenced, so this read has to come after the registration notice has
    // been seen.
    const QString id = *await(scope.store.storage->getLocalDeviceId());
    const auto registered = scope.server.backend().devices().get(userId, id.toStdString());
    ASSERT_TRUE(registered);
    // Registering must send the key of the identity kept in local storage; getOrCreate returns
    // that same identity here instead of making a second one.
    EXPECT_EQ(registered->publicKey, await(scope.store.storage->getOrCreateLocalDeviceIdentity()).publicKey.toStdString());
    // Not polled: the one heartbeat must have reached the backend by the time the notice is up.
    EXPECT_EQ(scope.server.backend().requestCount("/devices/" + id.toStdString() + "/heartbeat"), 1);

    // Registering again only says it is done already.
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("deviceNameField"); }));
    // The same button now leads to a text instead of the name field, because a device id is
    // stored.
    ui.click("registerButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("alreadyRegisteredText"); }));
    EXPECT_TRUE(ui.item("alreadyRegisteredText")->property("text").toString().startsWith(
        QStringLiteral("This machine is already registered as \"Test Laptop\".")));
    QTest::keyClick(ui.window, Qt::Key_Escape);
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("alreadyRegisteredText"); }));

    // Rename on the detail page.
    ui.click(("deviceTile_" + id.toStdString()).c_str());
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("deviceDetailScreen") && ui.shown("deviceName"); }));
    ui.click("editName");
    ui.type("deviceNameEditor", QStringLiteral("Renamed Laptop"));
    ui.click("saveName");
    ASSERT_TRUE(ui.waitFor([&] { return ui.item("deviceName")->property("text") == QStringLiteral("Renamed Laptop"); }));
    // Read without waiting, so it also requires that the page shows the new name no earlier than
    // the backend has it.
    EXPECT_EQ(scope.server.backend().devices().get(userId, id.toStdString())->deviceName, "Renamed Laptop");

    // Revoke: back on the list, this machine is unknown again.
    ui.scrollTo("detailScroll", ui.item("revokeButton"));
    ui.click("revokeButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("revokeConfirm"); }));
    ui.click("revokeConfirm");
    ASSERT_TRUE(ui.waitFor([&] { return router->location() == QStringLiteral("/devices"); }));
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("reconnectCard"); }));
    // A revoke has two halves: the backend's record is gone, and so is the id stored on this
    // machine. With the id left behind, the app would still take itself for a registered device.
    EXPECT_FALSE(scope.server.backend().devices().get(userId, id.toStdString()));
    EXPECT_EQ(await(scope.store.storage->getLocalDeviceId()), std::nullopt);

    // Reconnect to the seeded Linux server.
    const auto server = scope.server.backend().devices().list(userId).back();
    // Relies on the seeding order, in which "Home Server" comes last. The assertion ends the test
    // here if that order changes, before a wrong candidate is clicked.
    ASSERT_EQ(server.deviceName, "Home Server");
    ui.click("reconnectButton");
    ui.click(("candidate_" + server.id).c_str());
    ui.click("reconnectAccept");
    ASSERT_TRUE(ui.waitFor([&] {
        return lastNoticeText(ui) == QStringLiteral("Reconnected as \"Home Server\". Existing shares were preserved.");
    })) << lastNoticeText(ui).toStdString();
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("reconnectCard"); }));
    // Reconnecting keeps the record and its id but replaces the seeded public key with this
    // machine's own; the record's id then becomes the stored local id.
    EXPECT_EQ(scope.server.backend().devices().get(userId, server.id)->publicKey,
              await(scope.store.storage->getOrCreateLocalDeviceIdentity()).publicKey.toStdString());
    EXPECT_EQ(await(scope.store.storage->getLocalDeviceId()), QString::fromStdString(server.id));
}

// The tab refreshes its list every 30 s only while someone can see it: not while another tab is
// on top or the window is hidden in the tray; shown again, it refreshes at once.
TEST(DevicesScreen, PeriodicRefreshRunsOnlyWhileTheListIsOnView) {
    AuthScope scope;
    const std::string owner = scope.ownerId();
    scope.server.backend().devices().seedDemo(owner);
    // This machine has its device, so the heartbeat asks for it by id and never for the list.
    devbackend::DeviceRecord mine;
    mine.ownerId = owner;
    mine.deviceName = "This Laptop";
    mine.platform = "linux";
    mine.publicKey = await(scope.store.storage->getOrCreateLocalDeviceIdentity()).publicKey.toStdString();
    const std::string mineId = scope.server.backend().devices().add(mine).id;
    // The backend's record and the local id must agree before sign-in, so that the app starts as a
    // machine that is already registered.
    await(scope.store.storage->saveLocalDevice(QString::fromStdString(mineId), QString::fromStdString(mine.publicKey)));
    scope.signIn();

    TarnvaleApp app(scope.registry);
    ASSERT_TRUE(app.start());
    Ui ui{app.window()};
    ui.window->resize(1120, 1000);
    ui.window->show();
    app.onFirstFrame();
    ASSERT_TRUE(ui.waitFor([&] { return app.context()->router()->inShell() && ui.shown("homeScreen"); }));
    // Counts requests to the list's own path; requests about a single device go to longer paths
    // and do not disturb the number.
    const auto listFetches = [&] { return scope.server.backend().requestCount("/devices"); };
    // In heartbeat steps, so that the answers of each tick land before the requests' time limits.
    const auto passPeriods = [&](int periods) {
        // One period is ten steps of a tenth each: with 30 s that is 3 s of test clock per step,
        // followed by 50 ms of real event loop. Three periods thus pass 90 s of test clock in
        // about 1.5 s.
        for (int i = 0; i < periods * 10; ++i) {
            scope.clock->advance(DevicesViewModel::refreshPeriod / 10);
            tarnvale::testing::spin(50);
        }
    };
    tarnvale::testing::spin(300); // the fetches of sign-in and Home end
    // A baseline rather than a fixed number, since sign-in and Home may already have fetched the
    // list.
    int fetched = listFetches();
    passPeriods(3);
    EXPECT_EQ(listFetches(), fetched) << "Home is on top: the Devices list is not refreshed";

    ui.click("tabDevices");
    EXPECT_TRUE(ui.waitFor([&] { return listFetches() == fetched + 1; })) << "shown again: refreshed at once";
    // The counts add up from the baseline: one fetch for opening the tab, a second for the period
    // that has now passed.
    passPeriods(1);
    EXPECT_TRUE(ui.waitFor([&] { return listFetches() == fetched + 2; })) << "on view: every 30 s";

    // A new baseline, because the two fetches above are included from here on.
    fetched = listFetches();
    ui.window->hide();
    passPeriods(3);
    EXPECT_EQ(listFetches(), fetched) << "hidden in the tray: nothing";
    ui.window->show();
    EXPECT_TRUE(ui.waitFor([&] { return listFetches() == fetched + 1; }));
    EXPECT_TRUE(ui.waitFor([&] { return ui.shown("devicesList"); }));
}

// Just registered, this machine is online at once: in the Devices list and in the home node
// picker, before any periodic refresh (the clock does not move here).
TEST(DevicesScreen, ARegisteredMachineIsOnlineAtOnce) {
    AuthScope scope;
    scope.server.backend().devices().seedDemo(scope.ownerId());
    scope.signIn();

    TarnvaleApp app(scope.registry);
    ASSERT_TRUE(app.start());
    Ui ui{app.window()};
    ui.window->resize(1120, 1000);
    ui.window->show();
    app.onFirstFrame();
    ASSERT_TRUE(ui.waitFor([&] { return app.context()->router()->inShell() && ui.shown("homeScreen"); }));

    ui.click("tabDevices");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("devicesList") && ui.shown("reconnectCard"); }));
    ui.click("registerButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("deviceNameField"); }));
    ui.type("deviceNameField", QStringLiteral("Fresh Laptop"));
    ui.click("registerConfirm");
    ASSERT_TRUE(ui.waitFor([&] { return lastNoticeText(ui) == QStringLiteral("Device \"Fresh Laptop\" registered!"); }));
    const QString id = *await(scope.store.storage->getLocalDeviceId());
    // Finds the tile by id, not by position. A missing list or a missing tile counts as offline,
    // so polling goes on until both the tile and its state have arrived.
    const auto tileOnline = [&] {
        QQuickItem *list = ui.item("devicesList");
        for (const QVariant &tile : list ? list->property("model").toList() : QVariantList()) {
            if (tile.toMap().value(QStringLiteral("id")).toString() == id) {
                return tile.toMap().value(QStringLiteral("online")).toBool();
            }
        }
        return false;
    };
    // The limit is 3000 ms of real time. With the test clock standing still, no periodic refresh
    // can make this pass.
    EXPECT_TRUE(ui.waitFor(tileOnline, 3000)) << "grey until the next reload";

    ui.click("tabHome");
    // Looks at the entries in Home's view model, so the check does not depend on the picker being
    // open.
    const auto pickerOnline = [&] {
        QObject *vm = ui.object("homeVm");
        for (const QVariant &entry : vm ? vm->property("pickerEntries").toList() : QVariantList()) {
            if (entry.toMap().value(QStringLiteral("id")).toString() == id) {
                return entry.toMap().value(QStringLiteral("online")).toBool();
            }
        }
        return false;
    };
    EXPECT_TRUE(ui.waitFor(pickerOnline, 3000)) << "missing or grey in the node picker";
}
