#include "app/app_context.h"
#include "app/tarnvale_app.h"
#include "services/vpn/linux_wireguard_service.h"
#include "services/vpn/vpn_service_provider.h"
#include "support/app_window.h"
#include "support/auth_scope.h"
#include "support/ui_driver.h"

#include <gtest/gtest.h>

using namespace tarnvale;
using tarnvale::testing::AppWindow;
using tarnvale::testing::AuthScope;
using tarnvale::testing::await;

using tarnvale::testing::Ui;

TEST(SignInFlow, RegisterSignOutFailAndSignInThroughTheRealWindow) {
    AuthScope scope;
    AppWindow window(scope.registry);
    ASSERT_TRUE(window.open({1120, 1500})); // everything on one screen, no scrolling needed
    auto &[app, ui, router] = window;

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
    EXPECT_EQ(scope.server.lastBody("/auth/register"),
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

// By default the tunnel is the real one and the window carries no banner; the developer option
// gives the simulated one, and the banner says so.
TEST(SignInFlow, TheRealTunnelIsTheDefaultAndTheSimulatedOneIsAnnounced) {
    state::Registry plain;
    EXPECT_FALSE(plain.read(tunnelChoiceProvider)->simulated);
    for (const bool simulated : {false, true}) {
        AuthScope scope;
        scope.registry.overrideValue(tunnelChoiceProvider, std::make_shared<TunnelChoice>(TunnelChoice{simulated}));
        const bool real = std::dynamic_pointer_cast<LinuxWireGuardService>(scope.registry.read(vpnServiceProvider)) != nullptr;
        EXPECT_EQ(real, !simulated);
        AppWindow window(scope.registry);
        ASSERT_TRUE(window.open());
        auto &[app, ui, router] = window;
        QQuickItem *banner = ui.item("simulatedTunnelBanner");
        ASSERT_NE(banner, nullptr);
        EXPECT_EQ(banner->isVisible(), simulated);
    }
}
