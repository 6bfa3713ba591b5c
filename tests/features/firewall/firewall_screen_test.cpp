// The firewall screen of the demo home server in the real window against the dev backend.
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

TEST(FirewallScreen, RulesPresetsResetAndAnErrorThroughTheRealWindow) {
    AuthScope scope;
    // The backend lives in this process, so the test can read its state directly and compare it
    // with what the window shows.
    auto &backend = scope.server.backend();
    const std::string owner = scope.ownerId();
    backend.seedDemo(owner);
    std::string server;
    for (const auto &device : backend.devices().list(owner)) {
        // The id found here goes into the page's route and into the backend queries below.
        if (device.deviceName == "Home Server") {
            server = device.id;
        }
    }
    scope.signIn();

    // Declared after the scope, so the window is destroyed first, while the registry it was given
    // still exists.
    AppWindow window(scope.registry);
    ASSERT_TRUE(window.openShell({1120, 1300}));
    // These names refer to members of window and are valid only as long as it lives.
    auto &[app, ui, router] = window;
    router->selectTab(1);
    router->push(QStringLiteral("/devices/") + QString::fromStdString(server) + QStringLiteral("/firewall"));
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("modeCard"); }));
    // Waits until the page has come to rest at x 0, since a click on a moving item could miss. The
    // pause before each look keeps a position read too early from passing.
    ASSERT_TRUE(ui.waitFor([&] {
        QTest::qWait(100);
        return ui.item("firewallScreen")->x() == 0;
    }));
    EXPECT_EQ(textOf(ui.item("modeTitle")), QStringLiteral("Custom Rules Mode"));
    // The demo data brings three rules; the count of four further down builds on this.
    EXPECT_EQ(textOf(ui.item("modeSubtitle")), QStringLiteral("3 custom rule(s)"));
    EXPECT_TRUE(ui.shown("presetsCard"));

    // A rule through the dialog, refused first for its ports.
    ui.click("addRuleButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("portFromField"); }));
    ui.type("portFromField", QStringLiteral("5000"));
    ui.type("portToField", QStringLiteral("4000"));
    ui.click("addRuleConfirm");
    // Read without waiting: the dialog itself refuses 5000 to 4000 at once and stays open, so the
    // port can be corrected.
    EXPECT_EQ(ui.item("portToField")->property("errorText").toString(), QStringLiteral("≥ port from"));
    ui.type("portToField", QStringLiteral("5010"));
    // The spaces around the note are there to be trimmed; the backend must end up with plain
    // "media".
    ui.type("ruleNoteField", QStringLiteral("  media  "));
    ui.click("addRuleConfirm");
    ASSERT_TRUE(ui.waitFor([&] { return backend.policy().firewall(server).rules.size() == 4; }));
    const auto added = backend.policy().firewall(server).rules.back();
    // Protocol, direction and action were not touched in the dialog, so these three are its
    // defaults.
    EXPECT_EQ(added.protocol, "tcp");
    EXPECT_EQ(added.direction, "outbound");
    EXPECT_EQ(added.action, "block");
    EXPECT_EQ(added.note, std::optional<std::string>("media"));
    // Rows are named after the rule's id in the backend: id 7 would be rule_7. The row is waited
    // for separately, because the backend has the rule before the screen shows it.
    const std::string row = "rule_" + std::to_string(added.id);
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown(row.c_str()); }));
    EXPECT_EQ(textOf(ui.inside(ui.item(row.c_str()), "ruleLine")), QStringLiteral("TCP  port 5000–5010  outbound"));

    // A preset replaces the rules; then delete nothing is left; reset.
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("portFromField"); }));
    // Clicked only once the dialog's field is gone, so that the dialog cannot take the click.
    ui.click("preset_web_only");
    ASSERT_TRUE(ui.waitFor([&] { return textOf(ui.item("modeSubtitle")) == QStringLiteral("Using preset: web_only"); }));
    EXPECT_EQ(textOf(ui.item("modeTitle")), QStringLiteral("Preset Mode"));
    EXPECT_TRUE(ui.shown("noRules"));
    EXPECT_TRUE(ui.item("preset_web_only")->property("checked").toBool());
    ui.click("resetFirewall");
    // Reset ends at the unrestricted preset; the demo's three custom rules do not come back.
    ASSERT_TRUE(ui.waitFor([&] { return textOf(ui.item("modeSubtitle")) == QStringLiteral("Using preset: unrestricted"); }));

    // A refused change: the backend's message once, in red.
    backend.scriptNext("/devices/" + server + "/firewall/preset", {503, R"({"message":"Policy service is restarting"})"});
    // The 503 is scripted before the click, so it is the answer to this very request.
    ui.click("preset_lockdown");
    ASSERT_TRUE(ui.waitFor([&] { return noticeText(ui) == QStringLiteral("Policy service is restarting"); }));
    // Checked after the notice has appeared, when the refusal has been dealt with: the old preset
    // must still be the one shown.
    EXPECT_EQ(textOf(ui.item("modeSubtitle")), QStringLiteral("Using preset: unrestricted"));
    EXPECT_FALSE(ui.item("preset_lockdown")->property("checked").toBool());
}

// A page opened while the backend cannot answer says why and offers Retry; left and opened
// again with nothing loaded, it fetches again instead of staying empty.
TEST(FirewallScreen, AFailedLoadShowsRetryAndARevisitFetchesAgain) {
    AuthScope scope;
    auto &backend = scope.server.backend();
    const std::string owner = scope.ownerId();
    backend.seedDemo(owner);
    std::string server;
    std::string office;
    // Every device not called Home Server is written to office, so with several of them the last
    // one stays.
    for (const auto &device : backend.devices().list(owner)) {
        (device.deviceName == "Home Server" ? server : office) = device.id;
    }
    scope.signIn();

    AppWindow window(scope.registry);
    ASSERT_TRUE(window.openShell({1120, 1300}));
    auto &[app, ui, router] = window;
    router->selectTab(1);
    const auto pageOf = [](const std::string &id) {
        return QStringLiteral("/devices/") + QString::fromStdString(id) + QStringLiteral("/firewall");
    };
    // Used for both devices. Each scriptNext spends it on one request, after which the backend
    // answers normally again.
    const devbackend::Answer down{503, R"({"message":"Policy service is restarting"})"};

    // Scripted before the push because the page fetches as it opens.
    backend.scriptNext("/devices/" + server + "/firewall", down);
    router->push(pageOf(server));
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("firewallError"); }));
    EXPECT_EQ(textOf(ui.item("firewallErrorText")), QStringLiteral("Policy service is restarting"));
    EXPECT_FALSE(ui.shown("modeCard"));
    // The scripted answer is used up by now, so this second fetch succeeds and the error gives way
    // to the card.
    ui.click("firewallRetry");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("modeCard"); }));
    EXPECT_FALSE(ui.shown("firewallError"));
    router->pop();
    // Waits for the page to be gone, not merely hidden, so that a later push has to build a new
    // one.
    ASSERT_TRUE(ui.waitFor([&] { return ui.item("firewallScreen") == nullptr; }));

    // The other device is used because the first one's firewall has loaded by now; this one is
    // left after a failure, with nothing fetched.
    backend.scriptNext("/devices/" + office + "/firewall", down);
    router->push(pageOf(office));
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("firewallError"); }));
    router->pop();
    ASSERT_TRUE(ui.waitFor([&] { return ui.item("firewallScreen") == nullptr; }));
    router->push(pageOf(office));
    // Retry is not clicked this time: opening the page must be enough to fetch.
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("modeCard"); })) << "opened again, the page fetched again";
}
