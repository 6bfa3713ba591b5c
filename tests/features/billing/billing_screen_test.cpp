// The billing screen in the real window against the dev backend: confirmations, plan change,
// auto-renew, the coupon and a refused action's notice.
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

// One signed-in session runs through the whole billing screen in a single window, so the steps
// build on each other: the pending upgrade, the restored auto-renew and the coupon stay in the
// backend, and request counts are totals since the start. Between steps the test waits for the
// last dialog to close and the model's running flags to drop.
TEST(BillingScreen, ConfirmationsPlanChangeAutoRenewAndCoupon) {
    AuthScope scope;
    scope.signIn();
    auto &backend = scope.server.backend();

    AppWindow window(scope.registry);
    ASSERT_TRUE(window.openShell({1120, 1400})); // every card on one screen
    auto &[app, ui, router] = window;
    router->selectTab(4);
    router->push(QStringLiteral("/profile/billing"));
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("planName") && ui.shown("plan_team"); }));
    // The screen has to rest at x = 0 before anything is clicked, since a click aimed at a moving
    // item could miss. The wait above comes first because item() is dereferenced here.
    ASSERT_TRUE(ui.waitFor([&] {
        QTest::qWait(100);
        return ui.item("billingScreen")->x() == 0;
    }));
    // The model is looked up on each call, and a missing one counts as not settled. The two flags
    // cover the plan and auto-renew actions and the coupon request, but not the reloads that
    // follow them, so new data needs its own wait.
    const auto settled = [&] {
        QObject *vm = ui.object("billingVm");
        return vm && !vm->property("actionRunning").toBool() && !vm->property("couponRunning").toBool();
    };

    EXPECT_EQ(textOf(ui.item("planName")), QStringLiteral("Pro"));
    EXPECT_EQ(textOf(ui.item("priceLine")), QStringLiteral("$9.99/month"));
    EXPECT_EQ(textOf(ui.item("usageText")), QStringLiteral("13.2 GB of 100.0 GB used"));
    // 13.2 of 100.0 GB is 0.132; the tolerance covers the rounding of the text to one decimal.
    EXPECT_NEAR(ui.item("usageBar")->property("value").toDouble(), 0.132, 0.001);
    // The current plan's row carries the chip in place of a button, so it offers no change to
    // itself.
    EXPECT_TRUE(ui.inside(ui.item("plan_pro"), "currentChip")->isVisible());
    EXPECT_FALSE(ui.inside(ui.item("plan_pro"), "planButton")->isVisible());
    EXPECT_EQ(textOf(ui.inside(ui.item("plan_enterprise"), "planSubtitle")), QStringLiteral("Contact sales - Unlimited devices"));
    EXPECT_FALSE(ui.shown("warningLine"));

    // A downgrade asked and called off: nothing is sent.
    ui.clickOn(ui.inside(ui.item("plan_basic"), "planButton"), "planButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("planChangeText"); }));
    EXPECT_EQ(ui.object("planChangeDialog")->property("title").toString(), QStringLiteral("Schedule Downgrade"));
    EXPECT_EQ(textOf(ui.item("planChangeConfirm")), QStringLiteral("Schedule"));
    // Rejecting closes the dialog without a confirmation, and the count of 0 below shows that
    // opening it sent nothing either.
    QMetaObject::invokeMethod(ui.object("planChangeDialog"), "reject");
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("planChangeText"); }));
    EXPECT_EQ(backend.requestCount("/billing/plan"), 0);

    // An upgrade confirmed: pending until paid.
    ui.clickOn(ui.inside(ui.item("plan_team"), "planButton"), "planButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("planChangeText"); }));
    EXPECT_EQ(ui.object("planChangeDialog")->property("title").toString(), QStringLiteral("Upgrade Plan"));
    EXPECT_EQ(textOf(ui.item("planChangeText")),
              QStringLiteral("This creates a pending upgrade request. Your plan changes after payment is processed."));
    ui.click("planChangeConfirm");
    // The pending line appears once the request has been answered, so the body can be read right
    // after this wait.
    ASSERT_TRUE(ui.waitFor([&] { return textOf(ui.item("upgradeLine")) == QStringLiteral("Upgrade pending: Team"); }));
    EXPECT_EQ(scope.server.lastBody("/billing/plan"), R"({"plan_tier":"team"})");
    EXPECT_TRUE(ui.shown("upgradeLine"));

    // Auto-renew off, then on again, each through its confirmation.
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("planChangeText") && settled(); }));
    ui.click("cancelAutoRenew");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("cancelConfirm"); }));
    ui.click("cancelConfirm");
    // The two auto-renew buttons stand in for each other: the enable button showing up is the sign
    // that the change has come back from the backend.
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("enableAutoRenew"); }));
    EXPECT_EQ(textOf(ui.item("autoRenewDetail")), QStringLiteral("Auto-renew is off — subscription will not renew"));
    EXPECT_EQ(textOf(ui.item("autoRenewLine")), QStringLiteral("Auto-renew: off"));
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("cancelConfirm") && settled(); }));
    ui.click("enableAutoRenew");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("enableConfirm"); }));
    ui.click("enableConfirm");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("cancelAutoRenew"); }));
    // Just the prefix is compared, so the test does not depend on a date.
    EXPECT_TRUE(textOf(ui.item("autoRenewDetail")).startsWith(QStringLiteral("Next payment: ")));
    EXPECT_EQ(backend.requestCount("/billing/auto-renew/cancel"), 1);
    EXPECT_EQ(backend.requestCount("/billing/auto-renew/enable"), 1);

    // A refused coupon: a red notice in the failure's text form, the field keeps its text.
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("enableConfirm") && settled(); }));
    ui.type("couponField", QStringLiteral("NOPE"));
    ui.click("applyCoupon");
    ASSERT_TRUE(ui.waitFor([&] { return noticeText(ui) == QStringLiteral("ApiException(404): Coupon not found."); }))
        << noticeText(ui).toStdString();
    EXPECT_EQ(textOf(ui.item("couponField")), QStringLiteral("NOPE"));
    EXPECT_EQ(ui.item("couponField")->property("label").toString(), QStringLiteral("Coupon code"));

    // A good one: the label and the price follow the reloaded status.
    ASSERT_TRUE(ui.waitFor(settled));
    // Spaces and lower case are deliberate input: the request must carry the trimmed "spring25",
    // the label shows the code in capitals, and the field keeps what was typed, spaces included.
    ui.type("couponField", QStringLiteral(" spring25 "));
    ui.click("applyCoupon");
    ASSERT_TRUE(ui.waitFor([&] { return ui.item("couponField")->property("label").toString() == QStringLiteral("Coupon: SPRING25"); }));
    EXPECT_EQ(textOf(ui.item("priceLine")), QStringLiteral("$7.49/month"));
    EXPECT_EQ(textOf(ui.item("couponField")), QStringLiteral(" spring25 ")) << "the field is not cleared";
    EXPECT_EQ(scope.server.lastBody("/billing/coupon"), R"({"code":"spring25"})");

    // Enter again and again while a coupon request runs sends it once.
    ASSERT_TRUE(ui.waitFor(settled));
    // The refused and the accepted coupon have already been counted, so the check below is
    // relative to this reading.
    const int sent = backend.requestCount("/billing/coupon");
    // The delay holds the request open while the loop below fires, so the second and third press
    // meet a running request.
    backend.scriptNext("/billing/coupon", devbackend::Answer{.delay = std::chrono::milliseconds(300), .passThrough = true});
    QObject *field = ui.item("couponField");
    for (int press = 0; press < 3; ++press) {
        // Emitting the field's signal by name stands for pressing Enter. The three calls follow
        // each other without returning to the event loop, so no answer can arrive between them.
        QMetaObject::invokeMethod(field, "accepted");
    }
    ASSERT_TRUE(ui.waitFor(settled));
    EXPECT_EQ(backend.requestCount("/billing/coupon"), sent + 1);
}

// The record also has 0 bytes remaining, which alone would bring up the data limit warning; the
// inactive one takes precedence.
TEST(BillingScreen, AnInactiveSubscriptionShowsOneWarning) {
    AuthScope scope;
    scope.signIn();
    // This has to be set before the window opens, so that the screen's first load already gets it.
    scope.server.backend().sessions().setBilling(
        scope.ownerId(), {{"plan_display_name", "Basic"}, {"plan_price_monthly_usd", 12}, {"subscription_active", false},
                          {"remaining_bytes", 0}, {"monthly_data_limit_bytes", 0}, {"used_bytes", 5000}});

    AppWindow window(scope.registry);
    ASSERT_TRUE(window.openShell({1120, 1400}));
    auto &[app, ui, router] = window;
    router->selectTab(4);
    router->push(QStringLiteral("/profile/billing"));
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("warningLine"); }));
    EXPECT_EQ(textOf(ui.item("warningLine")),
              QStringLiteral("Your subscription is not active. Update billing before connecting to the VPN."));
    EXPECT_EQ(textOf(ui.item("priceLine")), QStringLiteral("$12.0/month"));
    // 5000 / 1024 is 4.88, shown as 4.9 KB. The limit of 0 is still printed, while the bar below
    // stays at 0 instead of dividing by it.
    EXPECT_EQ(textOf(ui.item("usageText")), QStringLiteral("4.9 KB of 0 B used"));
    EXPECT_EQ(ui.item("usageBar")->property("value").toDouble(), 0.0);
    // The record has neither a renewal date nor a status, which read as "-" and "unknown".
    EXPECT_EQ(textOf(ui.item("renewsLine")), QStringLiteral("Renews: -"));
    EXPECT_EQ(textOf(ui.item("statusLine")), QStringLiteral("Status: unknown"));
}
