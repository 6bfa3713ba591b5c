#include "app/app_context.h"
#include "app/tarnvale_app.h"
#include "support/auth_scope.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

using namespace tarnvale;
using tarnvale::testing::AuthScope;
using tarnvale::testing::await;

namespace {

// Drives the real window the way a person would: find by objectName, type, click.
struct Ui {
    QQuickWindow *window;

    // Repeater delegates are only in the visual tree, so walk that as well.
    static QQuickItem *find(QQuickItem *root, const QString &name) {
        if (root->objectName() == name) {
            return root;
        }
        for (QQuickItem *child : root->childItems()) {
            if (QQuickItem *found = find(child, name)) {
                return found;
            }
        }
        return nullptr;
    }
    QQuickItem *item(const char *name) const {
        const QString wanted = QString::fromLatin1(name);
        if (auto *found = window->findChild<QQuickItem *>(wanted)) {
            return found;
        }
        return find(window->contentItem(), wanted);
    }
    bool shown(const char *name) const {
        QQuickItem *found = item(name);
        return found && found->isVisible() && found->opacity() > 0;
    }
    bool waitFor(const std::function<bool()> &condition, int ms = 10000) const {
        return tarnvale::testing::spinUntil(condition, ms);
    }
    void click(const char *name) const {
        QQuickItem *target = item(name);
        ASSERT_TRUE(target) << name;
        ASSERT_TRUE(waitFor([&] { return target->isVisible() && target->isEnabled(); })) << name << " not clickable";
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }
    void type(const char *name, const QString &text) const {
        QQuickItem *field = item(name);
        ASSERT_TRUE(field) << name;
        field->setProperty("text", text);
    }
};

} // namespace

TEST(SignInFlow, RegisterSignOutFailAndSignInThroughTheRealWindow) {
    AuthScope scope;
    TarnvaleApp app(scope.registry);
    ASSERT_TRUE(app.start());
    Ui ui{app.window()};
    ui.window->resize(1120, 1500); // everything on one screen, no scrolling needed
    ui.window->show();
    app.onFirstFrame();
    Router *router = app.context()->router();

    // First visit: the tutorial covers the sign-in page until skipped.
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("onboardingTutorial"); }));
    ui.click("onboardingSkip");
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("onboardingTutorial"); }));

    // Registration, accepting the policy.
    ui.click("loginRegisterLink");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("registerScreen"); }));
    ui.type("registerDisplayName", QStringLiteral("  Ada Lovelace "));
    ui.type("registerEmail", QStringLiteral(" ada@tarnvale.test "));
    ui.type("registerPassword", QStringLiteral("analytical-engine"));
    ui.type("registerConfirm", QStringLiteral("analytical-engine"));
    ui.click("registerPolicyCheck");
    ui.click("registerSubmit");
    ASSERT_TRUE(ui.waitFor([&] { return router->inShell() && ui.shown("tabBar"); }))
        << router->location().toStdString();
    EXPECT_EQ(router->location(), QStringLiteral("/"));
    EXPECT_EQ(scope.server.backend().requests().back().body,
              R"({"email":"ada@tarnvale.test","password":"analytical-engine","display_name":"Ada Lovelace","accepted_policy":true,"policy_version":"2026-04-27"})");

    // Tabs work; signing out from a nested page leads straight to the sign-in page.
    ui.click("tabProfile");
    ASSERT_TRUE(ui.waitFor([&] { return router->location() == QStringLiteral("/profile"); }));
    router->push(QStringLiteral("/profile/billing"));
    await(scope.auth().logout());
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("loginScreen"); }));
    EXPECT_EQ(router->location(), QStringLiteral("/auth/login"));
    EXPECT_FALSE(ui.shown("onboardingTutorial")) << "the tutorial shows once";

    // A refused sign-in shows the backend's message in the banner.
    ui.type("loginEmail", QStringLiteral("ada@tarnvale.test"));
    ui.type("loginPassword", QStringLiteral("wrong-password"));
    ui.click("loginSubmit");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("authErrorBanner"); }));
    EXPECT_EQ(ui.item("authErrorBanner")->property("message").toString(), QStringLiteral("Invalid email or password."));

    ui.type("loginPassword", QStringLiteral("analytical-engine"));
    ui.click("loginSubmit");
    ASSERT_TRUE(ui.waitFor([&] { return router->inShell() && ui.shown("tabBar"); }));
}
