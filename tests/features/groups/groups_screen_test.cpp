// The group screens in the real window against the dev backend.
#include "app/app_context.h"
#include "app/tarnvale_app.h"
#include "features/devices/providers/devices_notifier.h"
#include "support/app_window.h"
#include "support/auth_scope.h"
#include "support/ui_driver.h"

#include <gtest/gtest.h>

using namespace tarnvale;
using tarnvale::testing::AppWindow;
using tarnvale::testing::AuthScope;
using tarnvale::testing::await;
using tarnvale::testing::Ui;

// Create a group, open it, add an approved device, remove it, delete the group.
TEST(GroupScreens, CreateOpenAddRemoveAndDeleteThroughTheRealWindow) {
    AuthScope scope;
    // Only devices are seeded here, so the groups tab starts empty and the test makes its own
    // group.
    scope.server.backend().devices().seedDemo(scope.ownerId());
    scope.signIn();
    await(scope.registry.read(devicesProvider)->fetchDevices());

    AppWindow window(scope.registry);
    ASSERT_TRUE(window.openShell({1120, 1200}));
    // The names bind by position, not by name, and refer to the window's own parts instead of
    // copying them. The order here has to follow AppWindow.
    auto &[app, ui, router] = window;
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("tabBar"); }));

    ui.click("tabGroups");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("groupsEmpty"); }));
    ui.click("newGroupButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("groupNameField"); }));
    // Typed with spaces at both ends; the tile is then looked up as "groupTile_Home Lab", so the
    // name must have been trimmed on the way.
    ui.type("groupNameField", QStringLiteral("  Home Lab "));
    ui.type("groupDescriptionField", QStringLiteral("Always on"));
    ui.click("createGroupConfirm");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("groupTile_Home Lab"); }));
    // Reads the backend's store directly, so the check does not rest on what the page shows.
    const auto groups = scope.server.backend().groups().list(scope.ownerId());
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].description, std::optional<std::string>("Always on"));
    EXPECT_FALSE(ui.shown("onlineChip")) << "no member online, no chip";

    // The new tile being shown does not prove that the dialog is gone, and a click sent while it
    // still covers the page may not reach the tile.
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("groupNameField"); })) << "the dialog has closed";
    ui.click("groupTile_Home Lab");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("noMembers") && ui.shown("addDeviceButton"); }));
    // The page slides in; wait for it in longer steps than a click's check.
    ASSERT_TRUE(ui.waitFor([&] {
        // The page can count as shown while it is still moving, and a click aimed at a moving
        // button may miss. An x of exactly 0 is its place at rest.
        QTest::qWait(100);
        return ui.item("groupDetailScreen")->x() == 0;
    }));
    EXPECT_EQ(ui.item("groupTitle")->property("text").toString(), QStringLiteral("Home Lab"));
    ui.click("addDeviceButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("memberChoice"); }));
    QQuickItem *choice = ui.item("memberChoice");
    const QVariantList candidates = choice->property("model").toList();
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(candidates.isEmpty());
    // Each offered device is looked up in the backend by its id, so the approval is checked
    // against the stored record and not against the dialog's own data.
    for (const QVariant &candidate : candidates) {
        const auto device = scope.server.backend().devices().get(scope.ownerId(),
                                                                 candidate.toMap().value(QStringLiteral("id")).toString().toStdString());
        ASSERT_TRUE(device);
        EXPECT_TRUE(device->isNodeApproved) << device->deviceName;
    }
    EXPECT_FALSE(ui.item("addMemberConfirm")->isEnabled()) << "nothing chosen yet";
    // Picks the entry by setting the index, without opening the list. Index 0 is the first entry
    // of the model, whose name is read next and used to find the new row.
    choice->setProperty("currentIndex", 0);
    const QString chosen = candidates.first().toMap().value(QStringLiteral("name")).toString();
    ui.click("addMemberConfirm");
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("memberChoice"); }));
    // The row's object name is built from the device's name. The string is kept in a variable
    // because shown() is given a pointer into it on each try.
    const std::string memberName = "member_" + chosen.toStdString();
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown(memberName.c_str()); }));
    // The label has no singular form, so one member reads "1 members".
    EXPECT_EQ(ui.item("memberCount")->property("text").toString(), QStringLiteral("1 members"));

    const std::string remove = "removeMember_" + chosen.toStdString();
    ui.click(remove.c_str());
    ui.click("removeMemberConfirm");
    // Two separate waits: the dialog closing first, then the page showing its empty text. Only
    // after that is the backend asked whether the member is really gone.
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("removeMemberConfirm"); }));
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("noMembers"); }));
    EXPECT_TRUE(scope.server.backend().groups().list(scope.ownerId())[0].members.empty());

    ui.click("deleteGroupButton");
    ui.click("deleteGroupConfirm");
    // Nothing here navigates; the page leaves for the list by itself once the group is deleted. It
    // was the only group, so the list shows its empty text again.
    ASSERT_TRUE(ui.waitFor([&] { return router->location() == QStringLiteral("/groups"); }));
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("groupsEmpty"); }));
    EXPECT_TRUE(scope.server.backend().groups().list(scope.ownerId()).empty());

    // A group that does not exist.
    router->push(QStringLiteral("/groups/grp_missing"));
    // An unknown id still opens a page. It says that the group was not found and falls back to the
    // plain title "Group".
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("groupNotFound"); }));
    EXPECT_EQ(ui.item("groupTitle")->property("text").toString(), QStringLiteral("Group"));
}

// A deleted group's page closes itself when the answer comes, also when the user has switched
// to another tab meanwhile: that tab's page stays.
TEST(GroupScreens, ADeleteAnsweredInAnotherTabClosesOnlyTheGroupPage) {
    AuthScope scope;
    auto &backend = scope.server.backend();
    backend.devices().seedDemo(scope.ownerId());
    // The group is made in the backend before the window opens, so this test does not depend on
    // the create dialog.
    const std::string group = backend.groups().add(scope.ownerId(), "Short Lived", std::nullopt).id;
    const std::string device = backend.devices().list(scope.ownerId()).front().id;
    scope.signIn();

    AppWindow window(scope.registry);
    ASSERT_TRUE(window.openShell({1120, 1200}));
    auto &[app, ui, router] = window;
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("tabBar"); }));
    // Each tab keeps its own stack of pages. This puts a device page on tab 1 and the group page
    // on tab 2, so that both stacks hold something that could be closed by mistake.
    router->selectTab(1);
    const QString devicePage = QStringLiteral("/devices/") + QString::fromStdString(device);
    router->push(devicePage);
    router->selectTab(2);
    router->push(QStringLiteral("/groups/") + QString::fromStdString(group));

    ui.click("deleteGroupButton");
    // Set just before the confirmation, so that the delay falls on the delete and not on an
    // earlier request to the same path. With passThrough the backend still does the real work, as
    // the empty group list below shows; the 300 ms leave time to change tabs.
    backend.scriptNext("/node-groups/" + group, devbackend::Answer{.delay = std::chrono::milliseconds(300), .passThrough = true});
    ui.click("deleteGroupConfirm");
    router->selectTab(1);
    // A stack of one page is the groups list alone: the group page was pushed on top of it and has
    // to go, although tab 2 is not the one in front.
    ASSERT_TRUE(ui.waitFor([&] { return router->stack(2).size() == 1; })) << "the group page closed";
    EXPECT_TRUE(backend.groups().list(scope.ownerId()).empty());
    EXPECT_EQ(router->location(), devicePage) << "the devices tab kept its page";
}
