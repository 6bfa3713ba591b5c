// Navigation in the real window against the dev backend's demo world: pages opened on another
// tab keep every ancestor, and a page whose request ends after the user moved on touches only
// its own tab.
#include "app/app_context.h"
#include "app/tarnvale_app.h"
#include "features/devices/providers/devices_notifier.h"
#include "features/filesync/providers/filesync_provider.h"
#include "support/auth_scope.h"
#include "support/ui_driver.h"

#include <QDir>

#include <gtest/gtest.h>

#include <algorithm>

using namespace tarnvale;
using tarnvale::testing::AuthScope;
using tarnvale::testing::await;
using tarnvale::testing::Ui;

namespace {

// The demo account signed in, with this machine registered as "This Laptop", in the window.
struct ShellWithThisMachine {
    ShellWithThisMachine() {
        backend().seedDemo(scope.ownerId());
        me.ownerId = scope.ownerId();
        me.deviceName = "This Laptop";
        me.platform = "linux";
        me.publicKey = await(scope.store.storage->getOrCreateLocalDeviceIdentity()).publicKey.toStdString();
        me = backend().devices().add(me);
        await(
            scope.store.storage->saveLocalDevice(QString::fromStdString(me.id), QString::fromStdString(me.publicKey)));
        scope.signIn();
        await(scope.registry.read(devicesProvider)->fetchDevices());
        app = std::make_unique<TarnvaleApp>(scope.registry);
        EXPECT_TRUE(app->start());
        ui.window = app->window();
        ui.window->resize(1120, 1300);
        ui.window->show();
        app->onFirstFrame();
        router = app->context()->router();
        EXPECT_TRUE(ui.waitFor([&] { return router->inShell(); }));
    }
    devbackend::DevBackend &backend() { return scope.server.backend(); }
    QString idOf(const std::string &name) {
        for (const auto &device : backend().devices().list(scope.ownerId())) {
            if (device.deviceName == name) {
                return QString::fromStdString(device.id);
            }
        }
        return {};
    }
    // Requests of one method to one path so far.
    int sent(const std::string &method, const std::string &path) {
        const auto all = backend().requests();
        return int(std::count_if(all.begin(), all.end(), [&](const devbackend::RecordedRequest &r) {
            return r.method == method && r.path == path;
        }));
    }
    QStringList paths(int branch) const {
        QStringList out;
        for (const QVariant &page : router->stack(branch)) {
            out << page.toMap().value(QStringLiteral("path")).toString();
        }
        return out;
    }
    // A pushed page has slid in.
    void settle(const char *page) {
        ASSERT_TRUE(ui.waitFor([&] {
            QTest::qWait(50);
            QQuickItem *item = ui.item(page);
            return item && item->isVisible() && item->x() == 0;
        })) << page;
    }

    AuthScope scope;
    devbackend::DeviceRecord me;
    std::unique_ptr<TarnvaleApp> app;
    Ui ui{nullptr};
    Router *router = nullptr;
};

} // namespace

// "Set up" on this machine's page opens the host set-up on the Profile tab with every page above
// its root, so Back and the tab itself lead to the profile again.
TEST(Navigation, ProfileStaysReachableAfterSetUpFromADevicePage) {
    ShellWithThisMachine shell;
    Ui &ui = shell.ui;
    const QString mine = QString::fromStdString(shell.me.id);
    ui.click("tabDevices");
    shell.router->push(QStringLiteral("/devices/") + mine);
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("setUpHost"); }));
    shell.settle("deviceDetailScreen");
    ui.scrollTo("detailScroll", ui.item("setUpHost"));
    ui.click("setUpHost");
    ASSERT_TRUE(ui.waitFor([&] { return shell.router->currentBranch() == 4 && ui.shown("setupHostScreen"); }));
    EXPECT_EQ(shell.paths(4), (QStringList{"/profile", "/profile/filesync", "/profile/filesync/host"}));
    EXPECT_EQ(shell.paths(1), (QStringList{"/devices", "/devices/" + mine})) << "the Devices tab kept its page";

    shell.router->pop();
    EXPECT_EQ(shell.router->location(), QStringLiteral("/profile/filesync"));
    shell.settle("fileSyncScreen"); // the tab is clicked once nothing moves
    ui.click("tabProfile");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("profileScreen") && ui.shown("signOutButton"); }));
    EXPECT_EQ(shell.paths(4), QStringList{"/profile"});
}

// A schedule created while the user went to another tab closes its own page there, and leaves
// the page the user is on alone.
TEST(Navigation, AScheduleSavedAfterATabSwitchClosesOnlyItsOwnPage) {
    ShellWithThisMachine shell;
    Ui &ui = shell.ui;
    auto &backend = shell.backend();
    ui.click("tabProfile");
    shell.router->push(QStringLiteral("/profile/filesync"));
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("newScheduleButton") && ui.item("newScheduleButton")->isEnabled(); }));
    shell.settle("fileSyncScreen");
    ui.click("newScheduleButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("scheduleScreen"); }));
    shell.settle("scheduleScreen");
    QObject *vm = ui.object("scheduleVm");
    ASSERT_TRUE(vm);
    QMetaObject::invokeMethod(vm, "chooseHost", Q_ARG(QString, shell.idOf("Home Server")));
    ASSERT_TRUE(ui.waitFor([&] { return !vm->property("folders").toList().isEmpty(); }));
    vm->setProperty("selectedFolderId",
                    vm->property("folders").toList().first().toMap().value(QStringLiteral("value")));
    ui.type("scheduleName", QStringLiteral("Camera roll"));
    ui.type("sourcePath", QDir::tempPath());

    // The File Sync screen's own loads are over: the held answer is the new schedule's.
    const auto &sync = *shell.scope.registry.read(fileSyncProvider);
    ASSERT_TRUE(ui.waitFor([&] { return !sync.state().isLoading && shell.sent("GET", "/sync/schedules") >= 1; }));
    backend.scriptNext("/sync/schedules", devbackend::Answer{.passThrough = true, .untilReleased = true});
    ui.click("createSchedule");
    ASSERT_TRUE(ui.waitFor([&] { return shell.sent("POST", "/sync/schedules") == 1; }));
    ui.click("tabDevices");
    const QString server = QStringLiteral("/devices/") + shell.idOf("Home Server");
    shell.router->push(server);
    shell.settle("deviceDetailScreen");

    backend.releaseHeld();
    ASSERT_TRUE(ui.waitFor([&] { return shell.paths(4).size() == 2; })) << shell.paths(4).join(u' ').toStdString();
    EXPECT_EQ(shell.paths(4), (QStringList{"/profile", "/profile/filesync"})) << "its own page closed";
    EXPECT_FALSE(sync.state().schedules.isEmpty());
    EXPECT_EQ(shell.router->currentBranch(), 1);
    EXPECT_EQ(shell.paths(1), (QStringList{"/devices", server})) << "the page on view stayed";
}

// A device revoked while the user went to another tab: the user stays where they are; the
// device's page goes from its own tab.
TEST(Navigation, ARevokeFinishingAfterATabSwitchMovesNothingOnView) {
    ShellWithThisMachine shell;
    Ui &ui = shell.ui;
    auto &backend = shell.backend();
    const QString id = shell.idOf("Office Workstation");
    ASSERT_FALSE(id.isEmpty());
    ui.click("tabDevices");
    shell.router->push(QStringLiteral("/devices/") + id);
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("revokeButton"); }));
    shell.settle("deviceDetailScreen");
    ui.scrollTo("detailScroll", ui.item("revokeButton"));
    ui.click("revokeButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("revokeConfirm"); }));
    const std::string path = "/devices/" + id.toStdString();
    backend.scriptNext(path, devbackend::Answer{.passThrough = true, .untilReleased = true});
    ui.click("revokeConfirm");
    ASSERT_TRUE(ui.waitFor([&] { return shell.sent("DELETE", path) == 1; }));
    ui.click("tabGroups");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("groupsScreen"); }));

    backend.releaseHeld();
    ASSERT_TRUE(ui.waitFor([&] { return shell.paths(1) == QStringList{"/devices"}; }))
        << shell.paths(1).join(u' ').toStdString();
    EXPECT_EQ(shell.router->currentBranch(), 2) << "the user was not pulled to Devices";
    EXPECT_EQ(shell.router->location(), QStringLiteral("/groups"));
}

// At the smallest window, the end of a device page scrolls fully above the floating tab bar.
TEST(Layout, RevokeClearsTheTabBarAtTheSmallestWindow) {
    ShellWithThisMachine shell;
    Ui &ui = shell.ui;
    ui.window->resize(ui.window->minimumWidth(), ui.window->minimumHeight());
    ui.click("tabDevices");
    shell.router->push(QStringLiteral("/devices/") + shell.idOf("Home Server"));
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("revokeButton"); }));
    shell.settle("deviceDetailScreen");
    QObject *scroll = ui.object("detailScroll");
    ASSERT_TRUE(scroll);
    QQuickItem *revoke = ui.item("revokeButton");
    QQuickItem *bar = ui.item("tabBar");
    ASSERT_TRUE(bar);
    // Scrolled to the end once the page has its final height (connections load after it opens).
    ASSERT_TRUE(ui.waitFor(
        [&] {
            const double end = scroll->property("contentHeight").toDouble() - scroll->property("height").toDouble();
            scroll->setProperty("contentY", std::max(0.0, end));
            QTest::qWait(50);
            const double bottom = revoke->mapToScene(QPointF(0, revoke->height())).y();
            return bottom <= bar->mapToScene(QPointF(0, 0)).y();
        },
        3000))
        << "the button ends at " << revoke->mapToScene(QPointF(0, revoke->height())).y() << ", the bar starts at "
        << bar->mapToScene(QPointF(0, 0)).y();
}
