// The custom DNS screen in the real window against the dev backend.
#include "app/app_context.h"
#include "app/tarnvale_app.h"
#include "support/app_window.h"
#include "support/auth_scope.h"
#include "support/ui_driver.h"

#include <gtest/gtest.h>

using namespace tarnvale;
using tarnvale::testing::AppWindow;
using tarnvale::testing::AuthScope;
using tarnvale::testing::Ui;
using tarnvale::testing::textOf;

// One signed-in account and one entry, nas.home, run through the whole test, so each part starts
// from what the part before it left on screen and in the backend. Actions go through the window;
// results are read both from its items and from the policy store behind the dev backend.
TEST(DnsScreen, AddWithChecksShareAndDeleteThroughTheRealWindow) {
    AuthScope scope;
    scope.signIn();
    const std::string owner = scope.ownerId();
    auto &policy = scope.server.backend().policy();

    AppWindow window(scope.registry);
    ASSERT_TRUE(window.openShell({1120, 1000}));
    auto &[app, ui, router] = window;
    router->selectTab(4);
    router->push(QStringLiteral("/profile/dns"));
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("dnsEmpty"); }));
    // Being shown is not enough, as the screen may still be on its way in. Waiting for x to reach
    // 0 lets the clicks that follow land on items that have stopped moving.
    ASSERT_TRUE(ui.waitFor([&] {
        QTest::qWait(100);
        return ui.item("dnsScreen")->x() == 0;
    }));

    // The dialog's checks, then a good entry.
    ui.click("addEntryButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("dnsHostField"); }));
    ui.click("dnsAddConfirm");
    EXPECT_EQ(ui.item("dnsHostField")->property("errorText").toString(), QStringLiteral("Hostname is required"));
    EXPECT_EQ(ui.item("dnsAddressField")->property("errorText").toString(), QStringLiteral("IP is required"));
    // The blanks around the name must not reach the entry, which is looked up below as
    // dnsEntry_nas.home. The address fails on its last part alone: 256 is one above the largest
    // value a part can hold.
    ui.type("dnsHostField", QStringLiteral(" nas.home "));
    ui.type("dnsAddressField", QStringLiteral("192.168.1.256"));
    ui.click("dnsAddConfirm");
    EXPECT_EQ(ui.item("dnsAddressField")->property("errorText").toString(), QStringLiteral("Enter a valid IPv4 address"));
    EXPECT_TRUE(ui.shown("dnsHostField")) << "the dialog stays open";
    // Only the address is typed again, since the refused dialog kept its hostname.
    ui.type("dnsAddressField", QStringLiteral(" 192.168.1.20"));
    ui.click("dnsAddConfirm");
    ASSERT_TRUE(ui.waitFor([&] { return noticeText(ui) == QStringLiteral("DNS entry added"); })) << noticeText(ui).toStdString();
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("dnsEntry_nas.home"); }));
    // ASSERT rather than EXPECT, because the two lines after it index element 0.
    ASSERT_EQ(policy.dns(owner).size(), 1u);
    EXPECT_EQ(policy.dns(owner)[0].ipAddress, "192.168.1.20");
    EXPECT_FALSE(policy.dns(owner)[0].isShared);

    // The same name again: the backend's 409 in its own words.
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("dnsHostField"); }));
    ui.click("addEntryButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("dnsHostField"); }));
    ui.type("dnsHostField", QStringLiteral("nas.home"));
    // A different, valid address, so that only the repeated name can be the reason for the
    // refusal.
    ui.type("dnsAddressField", QStringLiteral("10.0.0.2"));
    ui.click("dnsAddConfirm");
    ASSERT_TRUE(ui.waitFor([&] { return noticeText(ui) == QStringLiteral("That hostname is already registered."); }));

    // Share it with the switch; a refused switch keeps showing the entry's value.
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("dnsHostField"); }));
    ui.clickOn(ui.inside(ui.item("dnsEntry_nas.home"), "sharedSwitch"), "sharedSwitch");
    ASSERT_TRUE(ui.waitFor([&] { return policy.dns(owner)[0].isShared; }));
    ASSERT_TRUE(ui.waitFor([&] { return ui.inside(ui.item("dnsEntry_nas.home"), "sharedSwitch")->property("checked").toBool(); }));
    const std::string path = "/dns/entries/" + policy.dns(owner)[0].id;
    // The scripted 500 stands in for the backend's own handling of the next request on this path,
    // so the stored entry stays shared and the switch has that value to keep showing.
    scope.server.backend().scriptNext(path, {500, R"({"message":"try later"})"});
    ui.clickOn(ui.inside(ui.item("dnsEntry_nas.home"), "sharedSwitch"), "sharedSwitch");
    ASSERT_TRUE(ui.waitFor([&] { return scope.server.backend().requestCount(path) == 1; }));
    ASSERT_TRUE(ui.waitFor([&] { return ui.inside(ui.item("dnsEntry_nas.home"), "sharedSwitch")->property("checked").toBool(); }));
    EXPECT_NE(noticeText(ui), QStringLiteral("try later")) << "a failed switch shows nothing";

    // Delete with confirmation.
    ui.clickOn(ui.inside(ui.item("dnsEntry_nas.home"), "deleteEntry"), "deleteEntry");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("deleteQuestion"); }));
    EXPECT_EQ(textOf(ui.item("deleteQuestion")), QStringLiteral("Remove \"nas.home\" → 192.168.1.20?"));
    ui.click("dnsDeleteConfirm");
    // The screen is waited for before the store is read, which gives the delete time to complete.
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("dnsEmpty"); }));
    EXPECT_TRUE(policy.dns(owner).empty());
}
