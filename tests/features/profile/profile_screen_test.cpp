// The profile screen in the real window against the dev backend: the account, the referral
// card fetched on each visit, the settings rows and signing out.
#include "app/app_context.h"
#include "app/tarnvale_app.h"
#include "core/logging/categories.h"
#include "core/settings/logging_settings_provider.h"
#include "support/app_window.h"
#include "support/auth_scope.h"
#include "support/ui_driver.h"

#include <QClipboard>
#include <QGuiApplication>

#include <gtest/gtest.h>

using namespace tarnvale;
using tarnvale::testing::AppWindow;
using tarnvale::testing::AuthScope;
using tarnvale::testing::Ui;
using tarnvale::testing::textOf;
using tarnvale::testing::await;

namespace {
// Signs in an account of its own instead of the scope's default one, since the tests check its
// exact name, handle and referral numbers. The window opens only after the login, so it starts in
// the shell and not on the login screen.
struct ProfileScreen : ::testing::Test {
    void SetUp() override {
        // Fills "ada", whose id the next line needs. The name has small letters and two spaces on
        // purpose: the page must show it unchanged and still make proper initials from it.
        scope.server.backend().accounts().registerUser("ada@tarnvale.test", "analytical-engine", "ada  lovelace", "ada", ada);
        scope.server.backend().billing().setReferralCounts(ada.id, 3, 1, 2);
        await(scope.auth().login(QStringLiteral("ada@tarnvale.test"), QStringLiteral("analytical-engine")));
        // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no test runs against a
        // window that did not open.
        ASSERT_TRUE(window.openShell({1120, 1300}));
    }
    // Opens the profile tab and waits for the page to rest.
    void openProfile() {
        router->selectTab(4);
        ASSERT_TRUE(ui.waitFor([&] { return ui.shown("profileName"); }));
        // The name can be shown while the page is still sliding in. Waiting for x to reach 0 keeps
        // later clicks from aiming at moving items.
        ASSERT_TRUE(ui.waitFor([&] {
            QTest::qWait(100);
            return ui.item("profileScreen")->x() == 0;
        }));
    }
    // Counts since the backend started, not since the last call, so one test sees 1, 2 and 3 on
    // its three visits.
    int referralFetches() { return scope.server.backend().requestCount("/referrals/me"); }

    AuthScope scope;
    devbackend::User ada;
    // Takes the registry from "scope" and is the source of the references below, so it has to stay
    // between them: members are built in this order and destroyed in reverse.
    AppWindow window{scope.registry};
    TarnvaleApp &app = window.app;
    Ui &ui = window.ui;
    // Refers to the window's pointer itself. A plain copy would keep the value from before
    // openShell() ran in SetUp.
    Router *&router = window.router;
};

TEST_F(ProfileScreen, AccountReferralCardAndItsReloadOnEachVisit) {
    openProfile();
    // From "ada  lovelace" come A and L: the parts are capitalised, and the double space adds no
    // empty part between them.
    EXPECT_EQ(textOf(ui.item("avatarInitials")), QStringLiteral("AL"));
    EXPECT_EQ(textOf(ui.item("profileName")), QStringLiteral("ada  lovelace"));
    EXPECT_EQ(textOf(ui.item("profileHandle")), QStringLiteral("@ada"));
    EXPECT_EQ(textOf(ui.item("emailValue")), QStringLiteral("ada@tarnvale.test"));
    EXPECT_EQ(textOf(ui.item("roleValue")), QStringLiteral("User"));
    EXPECT_EQ(textOf(ui.item("statusValue")), QStringLiteral("active"));

    // The code is asked from the backend, so the test does not depend on how codes are made.
    const QString code = QString::fromStdString(scope.server.backend().billing().referralCode(ada.id));
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("referralCode"); }));
    EXPECT_EQ(textOf(ui.item("referralCode")), code);
    EXPECT_EQ(ui.item("referralSignups")->property("label").toString(), QStringLiteral("3 signups"));
    EXPECT_EQ(ui.item("referralPending")->property("label").toString(), QStringLiteral("1 pending"));
    EXPECT_EQ(textOf(ui.item("referralLine")),
              QStringLiteral("Friends get 20% off one month. Your 10% reward is pending until their paid plan starts."));
    EXPECT_TRUE(ui.waitFor([&] { return referralFetches() == 1; })) << referralFetches();

    // Emptied first, so that text left from before cannot pass as the copied code.
    QGuiApplication::clipboard()->clear();
    ui.click("copyReferral");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), code);
    ASSERT_TRUE(ui.waitFor([&] { return noticeText(ui) == QStringLiteral("Referral code copied."); }));

    // Another tab and back: a new visit, a new fetch. A failing one replaces only the card.
    router->selectTab(0);
    // The page has to be gone before it is opened again, or coming back would not count as a new
    // visit.
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("profileScreen"); }));
    // Set while the page is away, so that the failure meets the fetch of the next visit. It is
    // used up by that one request.
    scope.server.backend().scriptNext("/referrals/me", {500, R"({"message":"Referrals are resting"})"});
    openProfile();
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("referralError"); }));
    EXPECT_TRUE(ui.waitFor([&] { return referralFetches() == 2; })) << referralFetches();
    // The card puts its own words in front of the exception's text, which holds the status and the
    // message from the body.
    EXPECT_EQ(textOf(ui.item("referralError")), QStringLiteral("Referral code unavailable: ApiException(500): Referrals are resting"));
    EXPECT_EQ(textOf(ui.item("profileName")), QStringLiteral("ada  lovelace")) << "the header stays";

    // Into a settings page and back is a visit as well.
    ui.click("billingRow");
    ASSERT_TRUE(ui.waitFor([&] { return router->location() == QStringLiteral("/profile/billing"); }));
    // The location changes before the old page has left the screen; going back too early would not
    // test a return to a hidden page.
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("profileScreen"); }));
    router->pop();
    // The failure was for one answer only, so this visit loads normally and the code takes the
    // place of the error.
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("referralCode"); }));
    EXPECT_TRUE(ui.waitFor([&] { return referralFetches() == 3; })) << referralFetches();
    EXPECT_EQ(textOf(ui.item("referralCode")), code);
}

TEST_F(ProfileScreen, SettingsRowsAndSignOutWithConfirmation) {
    openProfile();

    // The logging switch stores the flag and changes the log at once.
    ASSERT_FALSE(ui.item("helperTrafficSwitch")->property("checked").toBool());
    ui.click("helperTrafficSwitch");
    // Waits for the holder's state first; the stored flag, the log category and the switch must
    // then agree with it.
    ASSERT_TRUE(ui.waitFor([&] { return scope.registry.read(loggingSettingsProvider)->state(); }));
    EXPECT_EQ(scope.store.prefs->getBool(LoggingSettingsNotifier::helperTrafficLogKey), true);
    EXPECT_TRUE(lcHelperTraffic().isDebugEnabled());
    EXPECT_TRUE(ui.item("helperTrafficSwitch")->property("checked").toBool());
    // Turned off again, the flag is stored as false and not removed. This also leaves the log
    // category, which the whole process shares, as the test found it.
    ui.click("helperTrafficSwitch");
    ASSERT_TRUE(ui.waitFor([&] { return !lcHelperTraffic().isDebugEnabled(); }));
    EXPECT_EQ(scope.store.prefs->getBool(LoggingSettingsNotifier::helperTrafficLogKey), false);

    // This row opens a dialog over the page, while the DNS row below leads to a page with a
    // location of its own.
    ui.click("changePasswordRow");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("changePasswordOk"); }));
    ui.click("changePasswordOk");
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("changePasswordOk"); }));

    ui.click("dnsRow");
    ASSERT_TRUE(ui.waitFor([&] { return router->location() == QStringLiteral("/profile/dns"); }));
    router->pop();
    // The sign-out button is clicked next, so the returning page must have come to rest.
    ASSERT_TRUE(ui.waitFor([&] {
        QTest::qWait(100);
        return ui.shown("profileScreen") && ui.item("profileScreen")->x() == 0;
    }));

    // Cancel keeps the user signed in; the confirmation signs out and leaves the shell.
    ui.click("signOutButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("signOutCancel"); }));
    ui.click("signOutCancel");
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("signOutCancel"); }));
    EXPECT_TRUE(scope.auth().isAuthenticated());
    // The dialog is opened anew after the cancel, which shows that it can be used a second time.
    ui.click("signOutButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("signOutConfirm"); }));
    ui.click("signOutConfirm");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("loginScreen"); }));
    EXPECT_EQ(router->location(), QStringLiteral("/auth/login"));
    EXPECT_FALSE(scope.auth().isAuthenticated());
    // Exactly one request over both rounds: the cancelled one sent none, and the confirmed one
    // told the backend once.
    EXPECT_EQ(scope.server.backend().requestCount("/auth/logout"), 1);
}

} // namespace
