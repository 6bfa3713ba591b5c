/*
 * Drives the home screen in a real application window against a backend the tests can reach
 * directly, then reads the outcome from item text, visibility and geometry. A test prepares
 * accounts and devices through AuthScope, signs in, and then opens an AppWindow on the same
 * provider registry, so the window starts from the prepared state. Actions go in as mouse events
 * or provider calls, and ui.waitFor polls until the screen has caught up. Connect and heartbeat
 * time comes from scope.clock, which the tests move by hand, while animations and replies need the
 * event loop to run.
 */
#include "app/app_context.h"
#include "app/tarnvale_app.h"
#include "core/ui/notices.h"
#include "features/devices/providers/devices_notifier.h"
#include "features/vpn/providers/connection_notifier.h"
#include "features/vpn/providers/nodes_notifier.h"
#include "features/vpn/providers/sessions_history_notifier.h"
#include "support/app_window.h"
#include "support/auth_scope.h"
#include "support/ui_driver.h"

#include <QPointer>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace tarnvale;
using namespace std::chrono_literals;
using tarnvale::testing::await;
using tarnvale::testing::AppWindow;
using tarnvale::testing::AuthScope;
using tarnvale::testing::Ui;

namespace {

// Searches depth first, testing an item before its children, and returns the first match or null.
// Callers end the prefix with an underscore after the device id, so that an id such as dev_1
// cannot match the tile of dev_10. The root must not be null.
QQuickItem *findPrefixed(QQuickItem *root, const QString &prefix) {
    // isVisible() is the effective visibility, so an item under a hidden ancestor is passed over
    // even when its own flag is set.
    if (root->objectName().startsWith(prefix) && root->isVisible()) {
        return root;
    }
    // childItems() follows visual parentage and not QObject ownership, which is how a search from
    // the window's content item reaches the tiles in the picker sheet.
    for (QQuickItem *child : root->childItems()) {
        if (QQuickItem *found = findPrefixed(child, prefix)) {
            return found;
        }
    }
    return nullptr;
}

// A missing item gives an empty string, so a wait can poll this while the screen is still being
// built. As the expected texts are not empty, a missing item cannot satisfy them.
QString textOf(const Ui &ui, const char *name) {
    QQuickItem *item = ui.item(name);
    return item ? item->property("text").toString() : QString();
}

// The demo account with this machine registered as `name`, signed in.
devbackend::DeviceRecord signInWithThisMachine(AuthScope &scope, const char *name) {
    const std::string owner =
        scope.server.backend().accounts().checkPassword(AuthScope::email.toStdString(), AuthScope::password.toStdString())->id;
    scope.server.backend().seedDemo(owner);
    devbackend::DeviceRecord me;
    me.ownerId = owner;
    me.deviceName = name;
    me.platform = "linux";
    // The registered key is the one the local store holds, so the backend record and this
    // machine's identity agree.
    me.publicKey = await(scope.store.storage->getOrCreateLocalDeviceIdentity()).publicKey.toStdString();
    // The record is replaced by the one add() returns, because the next step needs its id.
    me = scope.server.backend().devices().add(me);
    // Server record and local record are both in place before signIn(), so the signed-in app can
    // match this machine to its device by id.
    await(scope.store.storage->saveLocalDevice(QString::fromStdString(me.id), QString::fromStdString(me.publicKey)));
    scope.signIn();
    return me;
}

} // namespace

// Pick a node in the real window, watch the card go through "Connecting…" to "Connected" with
// the exit address and route, disconnect; a failing connect shows its notice once.
TEST(HomeScreen, PickANodeConnectAndDisconnectThroughTheRealWindow) {
    AuthScope scope;
    const devbackend::DeviceRecord me = signInWithThisMachine(scope, "This Laptop");
    const std::string owner = me.ownerId;

    AppWindow window(scope.registry);
    ASSERT_TRUE(window.open({1200, 1100}));
    auto &[app, ui, router] = window;
    QStringList notices;
    QObject::connect(app.context()->notices(), &Notices::posted, [&](const QString &message) { notices << message; });

    // The item() test comes before isEnabled() because the button may not exist yet in the first
    // polls.
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("homeScreen") && ui.item("connectButton") && ui.item("connectButton")->isEnabled(); }));
    ASSERT_TRUE(ui.waitFor([&] { return textOf(ui, "sourceLine") == QStringLiteral("Source: This Laptop"); }))
        << textOf(ui, "sourceLine").toStdString();
    EXPECT_EQ(textOf(ui, "connectionTitle"), QStringLiteral("Disconnected"));
    EXPECT_TRUE(ui.shown("simulatedTunnelBanner")) << "the window says the tunnel is simulated";
    EXPECT_TRUE(ui.waitFor([&] { return textOf(ui, "nodeCount") == QStringLiteral("7 nodes"); }))
        << "owned and shared, not group nodes: " << textOf(ui, "nodeCount").toStdString();

    ui.click("connectButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("pickerList"); }));
    const std::string server = scope.server.backend().devices().list(owner).back().id; // the seeded Home Server
    QQuickItem *tile = nullptr;
    ASSERT_TRUE(ui.waitFor([&] {
        tile = findPrefixed(ui.window->contentItem(), QStringLiteral("pickNode_") + QString::fromStdString(server) + u'_');
        return tile != nullptr;
    }));
    // The tile of this machine has to be present but disabled; a list that merely left it out
    // would fail the assertion on null.
    QQuickItem *own = findPrefixed(ui.window->contentItem(), QStringLiteral("pickNode_") + QString::fromStdString(me.id) + u'_');
    ASSERT_TRUE(own);
    EXPECT_FALSE(own->isEnabled()) << "this machine cannot be picked";
    // The click position is computed once, so the tile must be enabled, fully opaque and at rest
    // first. A position taken while the sheet moves would miss it.
    ASSERT_TRUE(ui.waitFor([&] { return tile->isEnabled() && tile->opacity() == 1.0; }));
    ui.settle(tile, "pickNode"); // the sheet slides in
    // QTest takes window coordinates, hence the mapping from the tile's own space to the scene.
    QTest::mouseClick(ui.window, Qt::LeftButton, {}, tile->mapToScene(QPointF(tile->width() / 3, tile->height() / 2)).toPoint());

    // Virtual time has not moved since the click, so the connect cannot finish and the passing
    // state cannot be missed.
    ASSERT_TRUE(ui.waitFor([&] { return textOf(ui, "connectionTitle") == QStringLiteral("Connecting…"); }))
        << textOf(ui, "connectionTitle").toStdString();
    // The Linux tunnel takes 1.5 s of (virtual) time.
    ASSERT_TRUE(ui.waitFor([&] {
        // Each poll also moves time on by 100 ms, so the 1.5 s connect needs about 15 polls.
        scope.clock->advance(100ms);
        return textOf(ui, "connectionTitle") == QStringLiteral("Connected");
    })) << notices.join(u'|').toStdString();
    EXPECT_EQ(textOf(ui, "exitLine"), QStringLiteral("Exit IP: 198.51.100.24"));
    EXPECT_EQ(textOf(ui, "modeLine"), QStringLiteral("Mode: direct"));
    EXPECT_NE(scope.server.lastBody("/sessions/connect").find("\"mode\":\"exit\""), std::string::npos) << "exit is the default";

    // The sheet has to be gone before the next click goes to the card.
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("pickerList"); })) << "the picker closed when the connect started";
    ui.click("disconnectButton");
    ASSERT_TRUE(ui.waitFor([&] {
        scope.clock->advance(100ms);
        return textOf(ui, "connectionTitle") == QStringLiteral("Disconnected");
    })) << textOf(ui, "connectionTitle").toStdString();
    // The backend's own session record is checked as well, which shows that the disconnect reached
    // the server and did not just change the title.
    EXPECT_EQ(scope.server.backend().sessions().list(owner).front().status, "ended");

    // A failing connect: its error shows once, as a notice.
    scope.server.backend().sessions().setBilling(owner, {{"subscription_active", false}});
    // Emptied so that the count below covers this attempt alone.
    notices.clear();
    ui.click("connectButton");
    ASSERT_TRUE(ui.waitFor([&] {
        // The tile is looked up again because the picker was closed in between, and the earlier
        // pointer may belong to a row that no longer exists.
        tile = findPrefixed(ui.window->contentItem(), QStringLiteral("pickNode_") + QString::fromStdString(server) + u'_');
        return tile && tile->isVisible();
    }));
    ui.settle(tile, "pickNode");
    QTest::mouseClick(ui.window, Qt::LeftButton, {}, tile->mapToScene(QPointF(tile->width() / 3, tile->height() / 2)).toPoint());
    const QString refused = QStringLiteral("Your subscription is not active. Update billing before connecting to the VPN.");
    ASSERT_TRUE(ui.waitFor([&] { return notices.contains(refused); })) << notices.join(u'|').toStdString();
    // Gives a second copy of the notice time to arrive. Without this wait a count of 1 would only
    // show that the first one came.
    QTest::qWait(200);
    EXPECT_EQ(notices.count(refused), 1);
    EXPECT_EQ(textOf(ui, "connectionTitle"), QStringLiteral("Disconnected"));
    EXPECT_FALSE(scope.registry.read(connectionProvider)->state().error) << "cleared once shown";
    // It stays on the card after the notice has gone, until the user dismisses it.
    scope.clock->advance(10s);
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("connectFailure"); }));
    EXPECT_EQ(textOf(ui, "connectFailureText"), refused);
    ui.click("dismissConnectFailure");
    EXPECT_TRUE(ui.waitFor([&] { return !ui.shown("connectFailure"); }));
}

// Reloads of the nodes and the devices while the picker is open: the list keeps its rows and its
// scroll position, this machine stays unpickable and the card never says it is unregistered.
TEST(HomeScreen, ThePickerAndTheCardOutliveReloads) {
    AuthScope scope;
    const devbackend::DeviceRecord me = signInWithThisMachine(scope, "My Linux PC");

    AppWindow window(scope.registry);
    // This window is lower than those of the other tests, so that the list overflows and can be
    // scrolled.
    ASSERT_TRUE(window.open({1200, 700}));
    auto &[app, ui, router] = window;
    ASSERT_TRUE(ui.waitFor([&] { return textOf(ui, "sourceLine") == QStringLiteral("Source: My Linux PC"); }));
    ui.click("connectButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("pickerList"); }));
    const QString ownPrefix = QStringLiteral("pickNode_") + QString::fromStdString(me.id) + u'_';
    // A QPointer turns null when its item is destroyed, so it tells later whether the row survived
    // the reloads or was replaced by a new one.
    QPointer<QQuickItem> own;
    ASSERT_TRUE(ui.waitFor([&] { return (own = findPrefixed(ui.window->contentItem(), ownPrefix)) != nullptr; }));
    ASSERT_FALSE(own->isEnabled());
    QObject *list = ui.object("pickerList");
    // The list is measured only once the popup reports itself opened, when its enter transition is
    // over.
    ASSERT_TRUE(ui.waitFor([&] { return ui.object("nodePicker")->property("opened").toBool(); }));
    // Content height minus visible height is the furthest the list can scroll. It must exceed 20
    // for the offset set below to be a valid position.
    const double room = list->property("contentHeight").toDouble() - list->property("height").toDouble();
    ASSERT_GT(room, 20) << "the list can scroll";
    list->setProperty("contentY", 20.0);
    // Both spies start after the picker is filled and the card is settled, so they count changes
    // caused by the reloads alone.
    QSignalSpy modelChanges(list, SIGNAL(modelChanged()));
    QSignalSpy sourceChanges(ui.item("sourceLine"), SIGNAL(textChanged(QString)));

    for (int round = 0; round < 2; ++round) {
        // Both fetches are started before either is awaited, so the two reloads overlap.
        QCoro::Task<> nodes = scope.registry.read(nodesProvider)->fetch();
        QCoro::Task<> devices = scope.registry.read(devicesProvider)->fetchDevices();
        await(std::move(nodes));
        await(std::move(devices));
        // The local device is waited for too, and pending events are then handled, so that
        // bindings have reacted before the next round starts.
        ASSERT_TRUE(ui.waitFor([&] { return !scope.registry.read(localDeviceProvider).isLoading(); }));
        QCoreApplication::processEvents();
    }
    EXPECT_TRUE(own) << "the rows were kept";
    EXPECT_FALSE(own && own->isEnabled()) << "this machine stays unpickable";
    EXPECT_EQ(modelChanges.count(), 0) << "the list was not rebuilt";
    EXPECT_DOUBLE_EQ(list->property("contentY").toDouble(), 20.0) << "the scroll position stayed";
    // The spy catches a text that changed briefly and came back, which the comparison of the final
    // text would miss.
    EXPECT_EQ(sourceChanges.count(), 0) << "the card kept \"Source: My Linux PC\"";
    EXPECT_EQ(textOf(ui, "sourceLine"), QStringLiteral("Source: My Linux PC"));
}

// A pull shows its progress until the nodes and the sessions have both come in.
TEST(HomeScreen, APullShowsProgressUntilBothFetchesEnd) {
    AuthScope scope;
    scope.server.backend().seedDemo(scope.ownerId());
    scope.signIn();
    AppWindow window(scope.registry);
    ASSERT_TRUE(window.open({1200, 1100}));
    auto &[app, ui, router] = window;
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("homeScreen") && ui.item("connectButton") && ui.item("connectButton")->isEnabled(); }));
    const auto &history = *scope.registry.read(sessionsHistoryProvider);
    // The first history load must be over, or its request could be counted after `before` is taken
    // and its loading state mistaken for that of the pull.
    ASSERT_TRUE(ui.waitFor([&] { return !history.state().isLoading(); }));
    EXPECT_FALSE(ui.shown("homePullProgress"));

    const int before = scope.server.backend().requestCount("/sessions");
    // The real answer is still sent, 300 ms late, which makes the sessions the slower fetch and
    // keeps the progress up long enough to be seen.
    scope.server.backend().scriptNext("/sessions", devbackend::Answer{.delay = 300ms, .passThrough = true});
    QMetaObject::invokeMethod(ui.object("homeVm"), "pullRefresh");
    // Seeing the progress first matters: a lone wait for it to be hidden would pass before the
    // pull had begun.
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("homePullProgress"); }));
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("homePullProgress"); }));
    // Had the progress followed the nodes fetch, the delayed history would still be loading here.
    EXPECT_FALSE(history.state().isLoading()) << "the progress ended with the slower fetch";
    EXPECT_FALSE(scope.registry.read(nodesProvider)->state().isLoading());
    EXPECT_EQ(scope.server.backend().requestCount("/sessions"), before + 1);
}

// The picker opens at 60% of the window; its handle drags it between 40% and 90%.
TEST(HomeScreen, ThePickerDragsBetweenFortyAndNinetyPercent) {
    AuthScope scope;
    const std::string owner = scope.ownerId();
    scope.server.backend().seedDemo(owner);
    devbackend::DeviceRecord me;
    me.ownerId = owner;
    me.deviceName = "My Linux PC";
    me.platform = "linux";
    me.publicKey = await(scope.store.storage->getOrCreateLocalDeviceIdentity()).publicKey.toStdString();
    me = scope.server.backend().devices().add(me);
    await(scope.store.storage->saveLocalDevice(QString::fromStdString(me.id), QString::fromStdString(me.publicKey)));
    scope.signIn();
    AppWindow window(scope.registry);
    ASSERT_TRUE(window.open({1200, 1000}));
    auto &[app, ui, router] = window;
    ASSERT_TRUE(ui.waitFor([&] { return ui.item("connectButton") && ui.item("connectButton")->isEnabled(); }));
    ASSERT_TRUE(ui.waitFor([&] { return textOf(ui, "sourceLine") == QStringLiteral("Source: My Linux PC"); }));
    ui.click("connectButton");
    QObject *sheet = ui.object("nodePicker");
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(ui.waitFor([&] { return sheet->property("opened").toBool(); }));
    // Measured against the live window height: a 600 px sheet in a 1000 px window gives 0.6.
    const auto heightShare = [&] { return sheet->property("height").toDouble() / ui.window->height(); };
    EXPECT_NEAR(heightShare(), 0.6, 0.001);

    const auto drag = [&](int dy) {
        QQuickItem *handle = ui.item("pickerHandle");
        // The handle moves along with the sheet, so its position is settled and read anew for each
        // drag.
        ui.settle(handle, "pickerHandle");
        const QPoint from = handle->mapToScene(QPointF(handle->width() / 2, handle->height() / 2)).toPoint();
        QTest::mousePress(ui.window, Qt::LeftButton, {}, from);
        // The pointer travels in tenths, for -200 at -20, -40 and so on, so the handle sees a
        // continuous drag instead of one jump.
        for (int step = 1; step <= 10; ++step) {
            QTest::mouseMove(ui.window, from + QPoint(0, dy * step / 10));
        }
        QTest::mouseRelease(ui.window, Qt::LeftButton, {}, from + QPoint(0, dy));
    };
    // A negative distance is upwards: 600 + 200 = 800 px, so 0.8. The wider tolerance allows 10 px
    // of error, while the two limits below are checked to 1 px.
    drag(-200);
    EXPECT_NEAR(heightShare(), 0.8, 0.01);
    // 800 + 400 = 1200 px is more than the window, and the height stops at 900.
    drag(-400);
    EXPECT_NEAR(heightShare(), 0.9, 0.001) << "no higher than 90%";
    // Counted from the limit, 900 - 700 = 200 px is held at 400. Had the earlier overshoot been
    // remembered, 1200 - 700 = 500 px would give 0.5.
    drag(700);
    EXPECT_NEAR(heightShare(), 0.4, 0.001) << "no lower than 40%";
    // Pulling the handle far down stops at the lower limit and does not dismiss the sheet.
    EXPECT_TRUE(sheet->property("opened").toBool());
}

// Signed in and left alone on Home, the window draws nothing: the heartbeat's ticks and the
// periodic refreshes of the kept tabs change nothing on view.
TEST(HomeScreen, IdleDrawsNoFrame) {
    AuthScope scope;
    signInWithThisMachine(scope, "This Laptop");
    AppWindow window(scope.registry);
    ASSERT_TRUE(window.open({1200, 1100}));
    auto &[app, ui, router] = window;
    ASSERT_TRUE(ui.waitFor(
        [&] { return ui.shown("homeScreen") && ui.item("connectButton") && ui.item("connectButton")->isEnabled(); }));
    int frames = 0;
    // frameSwapped can come from the render thread. With the window as context object the lambda
    // then runs in the window's thread, so the plain int is not shared between threads.
    QObject::connect(ui.window, &QQuickWindow::frameSwapped, ui.window, [&frames] { ++frames; });
    // At rest first: the first fetches and their transitions end.
    int seen = -1;
    // Ends at the first spin that adds no frame. Starting `seen` at -1 forces at least one round,
    // and the limit of 40 stops a window that keeps drawing from hanging the test.
    for (int i = 0; i < 40 && seen != frames; ++i) {
        seen = frames;
        tarnvale::testing::spin(500);
    }
    ASSERT_EQ(seen, frames) << "the window never came to rest";

    frames = 0;
    for (int tick = 0; tick < 25; ++tick) { // 75 s: heartbeats and two 30-s periods
        // Time moves in small steps with the event loop run after each, so that a tick's work and
        // a repaint it caused happen before the next tick.
        scope.clock->advance(3s);
        tarnvale::testing::spin(60);
    }
    // A last spin lets a frame requested by the final tick be drawn and counted.
    tarnvale::testing::spin(300);
    EXPECT_EQ(frames, 0);
}
