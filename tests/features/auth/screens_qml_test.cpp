/*
 * Plays the tutorial, sign-in, registration and policy screens in the app's own window, against
 * the dev backend. Items are found by object name and driven mostly through their properties and
 * signals, and the outcome is read from the items, the router and the bodies the backend received.
 * Page changes, animations and replies need the event loop, so a step that depends on one waits
 * for its result before the next begins.
 */
#include "app/app_context.h"
#include "app/tarnvale_app.h"
#include "features/auth/screens/onboarding_tutorial.h"
#include "screen_fixture.h"
#include "support/auth_scope.h"
#include "support/warning_trap.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

using namespace tarnvale;
using namespace tarnvale::testing;

namespace {

// The real app window over a test scope; fails on any QML warning.
struct ScreensQml : ::testing::Test {
    // Runs after each test body while the app member still exists, so it covers the warnings
    // raised up to that point.
    ~ScreensQml() override {
        EXPECT_TRUE(WarningTrap::captured().isEmpty()) << WarningTrap::captured().join(QLatin1Char('\n')).toStdString();
    }

    // A missing item is recorded as a failure under its name, and null is returned so that click()
    // and type() can skip it.
    QObject *find(const char *name) {
        QObject *object = app.window()->findChild<QObject *>(QString::fromLatin1(name));
        EXPECT_NE(object, nullptr) << name;
        return object;
    }
    void click(const char *name) {
        if (QObject *button = find(name)) {
            // Emits the signal directly, with no mouse event, so the item's position does not
            // matter.
            QMetaObject::invokeMethod(button, "clicked");
        }
    }
    void type(const char *name, const QString &text) {
        if (QObject *field = find(name)) {
            field->setProperty("text", text);
        }
    }
    QString textOf(const char *name) { return find(name)->property("text").toString(); }
    // Fully open, or still on screen (closing) when `orClosing`.
    bool tutorialOpen(bool orClosing = false) {
        // Looked up without find(), because a tutorial that does not exist is a normal answer here
        // and must not fail the test while it is polled.
        QObject *tutorial = app.window()->findChild<QObject *>(QStringLiteral("onboardingTutorial"));
        return tutorial && tutorial->property(orClosing ? "visible" : "opened").toBool();
    }
    Router &router() { return *app.context()->router(); }

    // The order of these members matters: the trap is set before the app is built, and the app
    // needs the scope's registry.
    WarningTrap trap{true}; // QML warnings only
    AuthScope scope;
    TarnvaleApp app{scope.registry};
};

TEST_F(ScreensQml, TutorialOverSignInThenSignInThroughTheFields) {
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(waitUntil([&] { return tutorialOpen(); }));
    EXPECT_EQ(textOf("onboardingNext"), QStringLiteral("Next"));
    QObject *pages = find("onboardingPages");
    // Four pages take three presses. Each one is waited out, so the next press starts from a page
    // that has settled.
    for (int page = 1; page <= 3; ++page) {
        click("onboardingNext");
        // The view slides to the page the button moved to.
        EXPECT_TRUE(waitUntil([&] { return pages->property("currentIndex").toInt() == page; })) << page;
    }
    EXPECT_EQ(textOf("onboardingNext"), QStringLiteral("Get Started"));
    EXPECT_TRUE(await(OnboardingTutorial::shouldShow(scope.store.storage)));
    click("onboardingNext");
    // Waits until the tutorial has left the screen, not just begun to close, since the real mouse
    // click below goes through the window.
    EXPECT_TRUE(waitUntil([&] { return !tutorialOpen(true); }));
    EXPECT_FALSE(await(OnboardingTutorial::shouldShow(scope.store.storage)));

    // A real click on the eye button shows the password (and only flips that).
    auto *toggle = qobject_cast<QQuickItem *>(find("loginPasswordToggle"));
    ASSERT_NE(toggle, nullptr);
    // The centre of the button is mapped from its own coordinates to the scene's, where the window
    // expects the click.
    QTest::mouseClick(app.window(), Qt::LeftButton, {},
                      toggle->mapToScene(QPointF(toggle->width() / 2, toggle->height() / 2)).toPoint());
    EXPECT_FALSE(find("loginPassword")->property("obscured").toBool());

    // The spaces around the address must be gone from the body checked below.
    type("loginEmail", QStringLiteral(" ") + AuthScope::email + QStringLiteral(" "));
    type("loginPassword", AuthScope::password);
    click("loginSubmit");
    EXPECT_TRUE(waitUntil([&] { return router().inShell(); }));
    EXPECT_EQ(scope.server.lastBody("/auth/login"), R"({"email":"demo@tarnvale.test","password":"correct horse battery"})");
}

TEST_F(ScreensQml, PolicyPageComesBackToTheFilledForm) {
    // Marked as seen before the start; otherwise the tutorial would open over the sign-in screen.
    await(OnboardingTutorial::markSeen(scope.store.storage));
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(waitUntil([&] { return router().location() == QStringLiteral("/auth/login"); }));
    click("loginRegisterLink");
    ASSERT_TRUE(waitUntil([&] { return app.window()->findChild<QObject *>(QStringLiteral("registerEmail")); }));
    type("registerDisplayName", QStringLiteral("Ann Lee"));
    type("registerEmail", QStringLiteral("ann@tarnvale.test"));
    type("registerPassword", QStringLiteral("password1"));
    type("registerConfirm", QStringLiteral("password1"));
    type("registerReferral", QStringLiteral("ab cd ef"));

    click("registerPolicyLink");
    ASSERT_TRUE(waitUntil([&] { return app.window()->findChild<QObject *>(QStringLiteral("policyScreen")); }));
    EXPECT_EQ(router().location(), QStringLiteral("/auth/policy"));
    click("policyBack");
    ASSERT_TRUE(waitUntil([&] { return router().location() == QStringLiteral("/auth/register"); }));
    // The text is still there because going to the policy page and back keeps what was typed in
    // the form.
    EXPECT_EQ(textOf("registerEmail"), QStringLiteral("ann@tarnvale.test"));

    // Unticked: only the notice.
    std::vector<QString> notices;
    QObject::connect(app.context()->notices(), &Notices::posted,
                     [&](const QString &message, bool, int) { notices.push_back(message); });
    click("registerSubmit");
    // Checked straight after the click without waiting, as the refusal happens within it and no
    // request is involved.
    EXPECT_EQ(notices, std::vector<QString>{"Accept the VPN service policy before creating an account."});
    EXPECT_EQ(scope.server.backend().requestCount("/auth/register"), 0);

    find("registerPolicyCheck")->setProperty("checked", true);
    click("registerSubmit");
    EXPECT_TRUE(waitUntil([&] { return router().inShell(); }));
    // The username was never typed, so its key is absent, while the referral goes out with its
    // spaces.
    EXPECT_EQ(scope.server.lastBody("/auth/register"),
              R"({"email":"ann@tarnvale.test","password":"password1","display_name":"Ann Lee","accepted_policy":true,)"
              R"("policy_version":"2026-04-27","referral_code":"ab cd ef"})");
}

} // namespace
