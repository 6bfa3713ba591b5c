// The tray's state line, icon and menu actions follow sign-in and the connection, without a
// tray: against the dev backend, with an instant tunnel, in virtual time.
#include "features/tray/tray_model.h"
#include "support/desktop_scope.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace tarnvale;
using tarnvale::testing::await;
using tarnvale::testing::DesktopScope;

namespace {

struct Shown {
    QString state;
    QString icon;
    QString connect;
    bool canConnect;
    bool canDisconnect;
    bool operator==(const Shown &) const = default;
};

Shown shown(const TrayModel &tray) {
    return {tray.stateText(), tray.iconName(), tray.connectText(), tray.canConnect(), tray.canDisconnect()};
}

std::ostream &operator<<(std::ostream &out, const Shown &s) {
    return out << s.state.toStdString() << " | " << s.icon.toStdString() << " | " << s.connect.toStdString()
               << " | connect " << s.canConnect << " | disconnect " << s.canDisconnect;
}

bool saw(const std::vector<Shown> &seen, const Shown &wanted) {
    return std::find(seen.begin(), seen.end(), wanted) != seen.end();
}

const QString idle = QStringLiteral("tarnvale-disconnected");
const QString busy = QStringLiteral("tarnvale-connecting");
const QString up = QStringLiteral("tarnvale-connected");
const QString lastNode = QStringLiteral("Connect to last node");
const QString server = QStringLiteral("Connect to Home Server");

} // namespace

// Signed out, signed in without a last node, connecting, connected, disconnecting and back, then
// a connect from the tray itself with the route mode the user keeps for the node now.
TEST(TrayModel, StateIconAndMenuFollowTheConnection) {
    DesktopScope scope;
    TrayModel tray(scope.registry);
    EXPECT_EQ(shown(tray), (Shown{"Signed out", idle, lastNode, false, false}));
    EXPECT_FALSE(scope.registry.contains("connectionProvider")) << "nothing connects before a sign-in";

    scope.signIn();
    EXPECT_EQ(shown(tray), (Shown{"Disconnected", idle, lastNode, false, false})) << "no last node yet";
    await(scope.registry.read(nodesProvider)->fetch());

    std::vector<Shown> seen;
    QObject::connect(&tray, &TrayModel::changed, [&] {
        if (seen.empty() || !(seen.back() == shown(tray))) {
            seen.push_back(shown(tray));
        }
    });
    ASSERT_TRUE(scope.connectToServer());
    EXPECT_TRUE(saw(seen, {"Connecting to Home Server…", busy, lastNode, false, true})) << seen.front();
    EXPECT_EQ(shown(tray), (Shown{"Connected to Home Server", up, server, false, true}));

    seen.clear();
    tray.disconnect();
    ASSERT_TRUE(scope.runUntil([&] { return scope.status() == VpnConnectionStatus::disconnected; }));
    EXPECT_TRUE(saw(seen, {"Disconnecting…", busy, server, false, false})) << seen.front();
    EXPECT_EQ(shown(tray), (Shown{"Disconnected", idle, server, true, false}));
    EXPECT_EQ(scope.tunnel->disconnects, 1);

    scope.registry.read(nodeRouteModeProvider)->setRouteMode(QString::fromStdString(scope.target.id), QStringLiteral("hub"));
    tray.connectToLastNode();
    ASSERT_TRUE(scope.runUntil([&] { return scope.status() == VpnConnectionStatus::connected; }));
    const std::string body = scope.server.lastBody("/sessions/connect");
    EXPECT_NE(body.find("\"target_id\":\"" + scope.target.id + "\""), std::string::npos) << body;
    EXPECT_NE(body.find("\"route_mode\":\"hub\""), std::string::npos) << body;
    EXPECT_NE(body.find("\"mode\":\"peer\""), std::string::npos) << body;
    tray.connectToLastNode(); // while connected: nothing
    EXPECT_EQ(scope.status(), VpnConnectionStatus::connected);

    // A connect from the tray that fails says why through the tray, once.
    tray.disconnect();
    ASSERT_TRUE(scope.runUntil([&] { return scope.status() == VpnConnectionStatus::disconnected; }));
    scope.server.backend().sessions().setBilling(scope.ownerId(), devbackend::Json{{"subscription_active", false}});
    QSignalSpy errors(&tray, &TrayModel::errorRaised);
    tray.connectToLastNode();
    ASSERT_TRUE(scope.runUntil([&] { return errors.count() > 0; }));
    EXPECT_EQ(errors.takeFirst().value(0).toString(),
              QStringLiteral("Your subscription is not active. Update billing before connecting to the VPN."));
    scope.runUntil([] { return false; }, std::chrono::milliseconds(20), 300);
    EXPECT_EQ(errors.count(), 0);
}

// The holder behind the connection entry is rebuilt (a new API client): the tray follows the
// new one. The last node outlives the process and goes with a sign-out.
TEST(TrayModel, FollowsRebuildsAndKeepsTheLastNodeUntilSignOut) {
    DesktopScope scope;
    scope.signIn();
    await(scope.registry.read(nodesProvider)->fetch());
    {
        TrayModel tray(scope.registry);
        ASSERT_TRUE(scope.connectToServer());
        EXPECT_EQ(tray.stateText(), QStringLiteral("Connected to Home Server"));

        const QPointer<ConnectionNotifier> before(&scope.connection());
        scope.registry.invalidate(apiClientProvider);
        ASSERT_TRUE(!before || before.data() != &scope.connection()) << "the connection holder was rebuilt";
        EXPECT_EQ(tray.iconName(), idle) << "the new holder starts disconnected";
        ASSERT_TRUE(scope.connectToServer());
        EXPECT_EQ(tray.iconName(), up) << "and the tray follows it";
    }

    // A fresh registry on the same stores: the next start knows the node, with its name,
    // before the node list loads.
    state::Registry next;
    next.overrideValue(secureStorageProvider, scope.store.storage);
    next.overrideValue(clockProvider, std::static_pointer_cast<Clock>(scope.clock));
    next.overrideValue(apiClientOptionsProvider, std::make_shared<ApiClientOptions>(scope.server.options()));
    next.overrideValue(vpnServiceProvider, std::static_pointer_cast<VpnPlatformService>(scope.tunnel));
    TrayModel again(next);
    await(next.read(authProvider)->checkAuth());
    EXPECT_EQ(again.connectText(), server);
    ASSERT_TRUE(again.lastConnection());
    EXPECT_EQ(again.lastConnection()->targetId, QString::fromStdString(scope.target.id));

    await(next.read(authProvider)->logout());
    EXPECT_FALSE(again.lastConnection());
    EXPECT_EQ(again.connectText(), lastNode);
    EXPECT_FALSE(scope.store.storage->prefs()->contains(TrayModel::lastConnectionKey));
}

// The session expired before this start, so nobody signed out here; the next account to sign
// in is not offered the previous account's node.
TEST(TrayModel, AnotherAccountAfterAnExpiredSessionIsNotOfferedTheLastNode) {
    DesktopScope scope;
    scope.signIn();
    await(scope.registry.read(nodesProvider)->fetch());
    {
        TrayModel tray(scope.registry);
        ASSERT_TRUE(scope.connectToServer());
        ASSERT_EQ(tray.connectText(), server);
    }
    await(scope.store.storage->saveTokens(QStringLiteral("expired"), QStringLiteral("expired")));
    scope.server.seedAccount("other@tarnvale.test", "another password", "Other");

    state::Registry next;
    next.overrideValue(secureStorageProvider, scope.store.storage);
    next.overrideValue(clockProvider, std::static_pointer_cast<Clock>(scope.clock));
    next.overrideValue(apiClientOptionsProvider, std::make_shared<ApiClientOptions>(scope.server.options()));
    next.overrideValue(vpnServiceProvider, std::static_pointer_cast<VpnPlatformService>(scope.tunnel));
    TrayModel again(next);
    await(next.read(authProvider)->checkAuth());
    ASSERT_FALSE(next.read(authProvider)->isAuthenticated()) << "the stored session is gone";
    await(next.read(authProvider)->login(QStringLiteral("other@tarnvale.test"), QStringLiteral("another password")));
    ASSERT_TRUE(next.read(authProvider)->isAuthenticated());
    EXPECT_FALSE(again.lastConnection());
    EXPECT_EQ(again.connectText(), lastNode);
    EXPECT_FALSE(again.canConnect());
    EXPECT_FALSE(scope.store.storage->prefs()->contains(TrayModel::lastConnectionKey));
}

// What another version or a hand edit left under the key is forgotten, not trusted.
TEST(TrayModel, AnUnusableStoredLastNodeIsForgotten) {
    for (const char *stored : {"not json", "[1,2]", R"({"target_id":"x","mode":""})", R"({"source_device_id":"a"})"}) {
        DesktopScope scope;
        scope.store.storage->prefs()->setString(TrayModel::lastConnectionKey, QString::fromLatin1(stored));
        TrayModel tray(scope.registry);
        scope.signIn();
        EXPECT_FALSE(tray.lastConnection()) << stored;
        EXPECT_FALSE(tray.canConnect()) << stored;
        EXPECT_FALSE(scope.store.storage->prefs()->contains(TrayModel::lastConnectionKey)) << stored;
    }
}

// Closing keeps the app only while signed in with a tray; the notice about it comes once.
TEST(TrayModel, CloseKeepsRunningOnlySignedInWithATrayAndSaysSoOnce) {
    DesktopScope scope;
    TrayModel tray(scope.registry);
    EXPECT_FALSE(tray.keepsRunningOnClose(true)) << "signed out";
    scope.signIn();
    EXPECT_TRUE(tray.keepsRunningOnClose(true));
    EXPECT_FALSE(tray.keepsRunningOnClose(false)) << "no tray to come back from";
    EXPECT_TRUE(tray.takeCloseNotice());
    EXPECT_FALSE(tray.takeCloseNotice());
    TrayModel later(scope.registry);
    EXPECT_FALSE(later.takeCloseNotice()) << "remembered in the store";
}
