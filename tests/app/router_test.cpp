/*
 * Checks navigation on two levels: static rules that turn an auth state and a path into a
 * redirect, a screen and a page chain, and live routers that react to real sign-ins and sign-outs.
 * The live tests drive a router with go, push, pop and selectTab and read back its location or one
 * of its stacks. The auth object belongs to an AuthScope, and the router only gets a pointer to
 * it, so the scope has to outlive the router.
 */
#include "app/app_context.h"
#include "app/router.h"
#include "support/auth_scope.h"

#include <gtest/gtest.h>

using namespace tarnvale;
using namespace std::chrono_literals;
using tarnvale::testing::AuthScope;
using tarnvale::testing::await;
using tarnvale::testing::TaskProbe;

// Loading never redirects in these rows, and an error is handled like being signed out. So a page
// is left only once the state has settled.
TEST(RouterRedirect, Rule) {
    const AuthState out = AuthStateUnauthenticated{};
    const AuthState loading = AuthStateLoading{};
    const AuthState in = AuthStateAuthenticated{UserResponse{QStringLiteral("u")}};
    const AuthState failed = AuthStateError{QStringLiteral("x")};
    struct Row {
        const char *name;
        AuthState state;
        QString location;
        // An empty target means the location stands. It differs from a redirect to the same path.
        std::optional<QString> target;
    };
    const std::vector<Row> rows = {
        {"loading on a deep link", loading, "/devices/abc", std::nullopt},
        {"loading on an auth page", loading, "/auth/login", std::nullopt},
        {"signed out on a deep link", out, "/devices/abc", "/auth/login"},
        {"signed out at home", out, "/", "/auth/login"},
        {"signed out on an auth page", out, "/auth/register", std::nullopt},
        {"signed in on an auth page", in, "/auth/register", "/"},
        {"signed in in the shell", in, "/profile/billing", std::nullopt},
        {"error off the auth pages", failed, "/profile", "/auth/login"},
        {"error on the auth pages", failed, "/auth/login", std::nullopt},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(Router::redirectFor(row.state, row.location), row.target) << row.name;
    }
}

TEST(RouterRoutes, MatchTable) {
    struct Row {
        QString path;
        QString screen;
        // -1 marks the auth pages outside the shell, and 0 to 4 are the shell's tabs.
        int branch;
        QString id;
        // The pages from the tab's root down to the matched one, as a stack would hold them.
        QStringList chain;
    };
    // Paths and ids are compared as written: "/groups/g9/" loses its trailing slash in the chain,
    // while "s%2F1" keeps its escape, so the slash inside the id cannot split it into two
    // segments.
    const std::vector<Row> rows = {
        {"/auth/policy", "PolicyScreen", -1, "", {"/auth/policy"}},
        {"/", "HomeScreen", 0, "", {"/"}},
        {"/devices/dev-1", "DeviceDetailScreen", 1, "dev-1", {"/devices", "/devices/dev-1"}},
        {"/groups/g9/", "GroupDetailScreen", 2, "g9", {"/groups", "/groups/g9"}},
        {"/shared", "SharedScreen", 3, "", {"/shared"}},
        {"/profile/dns", "DnsEntriesScreen", 4, "", {"/profile", "/profile/dns"}},
        // Nested deeper: every ancestor, not only the parent.
        {"/profile/filesync/host", "SetupHostScreen", 4, "", {"/profile", "/profile/filesync", "/profile/filesync/host"}},
        {"/profile/filesync/browse/s%2F1", "FileBrowserScreen", 4, "s%2F1",
         {"/profile", "/profile/filesync", "/profile/filesync/browse/s%2F1"}},
        {"/devices/d1/firewall", "FirewallScreen", 1, "d1", {"/devices", "/devices/d1", "/devices/d1/firewall"}},
    };
    for (const auto &row : rows) {
        const auto match = Router::match(row.path);
        ASSERT_TRUE(match) << row.path.toStdString();
        EXPECT_EQ(match->screen, row.screen);
        EXPECT_EQ(match->branch, row.branch);
        EXPECT_EQ(match->id, row.id);
        EXPECT_EQ(match->chain, row.chain);
    }
    // An unknown tail gives no match at all. "/devices/a/b" does not fall back to the page of
    // device "a".
    EXPECT_FALSE(Router::match(QStringLiteral("/nowhere")));
    EXPECT_FALSE(Router::match(QStringLiteral("/devices/a/b")));
}

struct RouterFlow : ::testing::Test {
    // Declared before the router because the router's initialiser takes the address of this
    // scope's auth object. Members are destroyed in reverse order, so the router goes first.
    AuthScope scope;
    Router router{&scope.auth()};
};

TEST_F(RouterFlow, SignedOutDeepLinkLandsOnLoginAndSigningInGoesHome) {
    // The redirect already applies to a router nobody has navigated yet.
    EXPECT_EQ(router.location(), QStringLiteral("/auth/login"));
    router.go(QStringLiteral("/devices/abc"));
    EXPECT_EQ(router.location(), QStringLiteral("/auth/login"));
    EXPECT_FALSE(router.inShell());

    // Signing in leads to "/" and not to the "/devices/abc" refused above: a refused deep link is
    // not remembered.
    scope.signIn();
    EXPECT_TRUE(router.inShell());
    EXPECT_EQ(router.location(), QStringLiteral("/"));

    router.go(QStringLiteral("/auth/register"));
    EXPECT_EQ(router.location(), QStringLiteral("/"));
}

TEST_F(RouterFlow, WhileLoadingADeepLinkIsShownUntilTheStateSettles) {
    await(scope.store.storage->saveTokens(QStringLiteral("stale"), std::nullopt));
    // Holding the answer back for 60 s keeps the check unfinished, which gives the test time to
    // navigate while the state is still loading.
    scope.server.backend().scriptNext("/me", {401, R"({"message":"expired"})", {}, 60s});
    TaskProbe<void> check(scope.auth().checkAuth());
    ASSERT_TRUE(scope.auth().isLoading());
    router.go(QStringLiteral("/devices/abc"));
    EXPECT_EQ(router.location(), QStringLiteral("/devices/abc"));
    scope.server.backend().stop(); // ends the held answer
    ASSERT_TRUE(check.wait());
    EXPECT_EQ(router.location(), QStringLiteral("/auth/login"));
}

TEST_F(RouterFlow, SigningOutFromANestedPageLeadsToLoginAtOnce) {
    scope.signIn();
    router.go(QStringLiteral("/profile/billing"));
    EXPECT_EQ(router.location(), QStringLiteral("/profile/billing"));
    int changes = 0;
    // Connected after the navigation above, so only changes from the sign-out are counted. One is
    // required, and more are allowed.
    QObject::connect(&router, &Router::changed, [&] { ++changes; });
    await(scope.auth().logout());
    EXPECT_EQ(router.location(), QStringLiteral("/auth/login"));
    EXPECT_GE(changes, 1);
    // The shell's stacks went with it.
    scope.signIn();
    // "/profile" instead of "/profile/billing" proves that tab 4 was reset to its root.
    router.selectTab(4);
    EXPECT_EQ(router.location(), QStringLiteral("/profile"));
}

TEST_F(RouterFlow, TabsKeepTheirStacksAndReselectingPopsToTheRoot) {
    scope.signIn();
    router.selectTab(1);
    router.push(QStringLiteral("/devices/dev-7"));
    // The tab's root plus the pushed page.
    EXPECT_EQ(router.stack(1).size(), 2);
    router.selectTab(4);
    router.push(QStringLiteral("/profile/dns"));
    router.selectTab(1);
    EXPECT_EQ(router.location(), QStringLiteral("/devices/dev-7")) << "the Devices stack was kept";
    // Tab 1 is already the active one here, so this call pops to the root, whereas the call before
    // it came from tab 4 and only switched.
    router.selectTab(1);
    EXPECT_EQ(router.location(), QStringLiteral("/devices"));
    router.selectTab(4);
    EXPECT_EQ(router.location(), QStringLiteral("/profile/dns"));
    router.pop();
    EXPECT_EQ(router.location(), QStringLiteral("/profile"));
    router.pop(); // the root stays
    EXPECT_EQ(router.location(), QStringLiteral("/profile"));

    // Stack entries are variant maps. QML loads a page from "source", so these checks tie a path
    // to its file.
    const QVariantMap page = router.stack(1).constFirst().toMap();
    EXPECT_EQ(page.value("screen").toString(), QStringLiteral("DevicesScreen"));
    EXPECT_TRUE(page.value("source").toString().endsWith(QStringLiteral("DevicesScreen.qml")));
    const QVariantMap profile = router.stack(4).constFirst().toMap();
    EXPECT_TRUE(profile.value("source").toString().endsWith(QStringLiteral("features/profile/screens/ProfileScreen.qml")));
    // Billing is pushed onto the profile tab although its file lives in another feature's folder:
    // the tab follows the path, not the folder.
    router.push(QStringLiteral("/profile/billing"));
    EXPECT_TRUE(router.stack(4).constLast().toMap().value("source").toString().endsWith(
        QStringLiteral("features/billing/screens/BillingScreen.qml")));
}

TEST_F(RouterFlow, AuthPagesStackForThePolicyPage) {
    router.go(QStringLiteral("/auth/register"));
    router.push(QStringLiteral("/auth/policy"));
    EXPECT_EQ(router.stack(-1).size(), 2);
    router.pop();
    EXPECT_EQ(router.location(), QStringLiteral("/auth/register"));
    // go replaces the whole auth stack, where push added to it.
    router.go(QStringLiteral("/auth/login"));
    EXPECT_EQ(router.stack(-1).size(), 1);
}

TEST(RouterAuth, FollowsARebuiltAuthHolder) {
    AuthScope scope;
    AppContext context(scope.registry);
    // Fetched before the invalidation, so this same router object has to move over to the rebuilt
    // auth holder.
    Router *router = context.router();
    scope.registry.invalidate(secureStorageProvider); // rebuilds the client and the auth holder
    scope.signIn();
    EXPECT_TRUE(router->inShell()) << "the router listens to the new holder";
}
