// Actions and accounts in the real window against the dev backend's demo world: a double click
// sends one request, and the next account starts from nothing of the last one's.
#include "app/app_context.h"
#include "app/tarnvale_app.h"
#include "core/ui/notices.h"
#include "features/vpn/providers/nodes_notifier.h"
#include "support/auth_scope.h"
#include "support/ui_driver.h"

#include <QAbstractItemModel>

#include <gtest/gtest.h>

#include <algorithm>

using namespace tarnvale;
using tarnvale::testing::AuthScope;
using tarnvale::testing::await;
using tarnvale::testing::Ui;

namespace {

// The demo account signed in, in the window.
struct DemoWindow {
    DemoWindow() {
        backend().seedDemo(scope.ownerId());
        scope.signIn();
        app = std::make_unique<TarnvaleApp>(scope.registry);
        EXPECT_TRUE(app->start());
        ui.window = app->window();
        ui.window->resize(1120, 1300);
        ui.window->show();
        app->onFirstFrame();
        router = app->context()->router();
        EXPECT_TRUE(ui.waitFor([&] { return router->inShell(); }));
        QObject::connect(app->context()->notices(), &Notices::posted,
                         [this](const QString &message) { notices << message; });
    }
    devbackend::DevBackend &backend() { return scope.server.backend(); }
    int sent(const std::string &method, const std::string &path) {
        const auto all = backend().requests();
        return int(std::count_if(all.begin(), all.end(), [&](const devbackend::RecordedRequest &r) {
            return r.method == method && r.path == path;
        }));
    }
    // Two presses in a row where `target` is, the second before the first one's request ends.
    void doubleClick(QQuickItem *target, const char *name) {
        ui.settle(target, name);
        const QPoint at = target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
        QTest::mouseClick(ui.window, Qt::LeftButton, Qt::NoModifier, at);
        QTest::mouseClick(ui.window, Qt::LeftButton, Qt::NoModifier, at, 20);
    }

    AuthScope scope;
    std::unique_ptr<TarnvaleApp> app;
    Ui ui{nullptr};
    Router *router = nullptr;
    QStringList notices;
};

QVariantMap tileNamed(QObject *vm, const char *property, const QString &key, const QString &value) {
    for (const QVariant &tile : vm->property(property).toList()) {
        if (tile.toMap().value(key).toString() == value) {
            return tile.toMap();
        }
    }
    return {};
}

} // namespace

// Accepting an invite and disabling a received share: a double click sends one request, and no
// error follows the first one's success.
TEST(OneRequestPerAction, ADoubleClickOnAcceptOrDisableSendsOnce) {
    DemoWindow shell;
    Ui &ui = shell.ui;
    auto &backend = shell.backend();
    ui.click("tabShared");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("sharedScreen"); }));
    QObject *vm = ui.object("sharedVm");
    ASSERT_TRUE(vm);

    // Received: disable the enabled share of Maya's desktop.
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("shareTile_Maya's Desktop"); }));
    const QString shareId = tileNamed(vm, "sharedDevices", QStringLiteral("name"), QStringLiteral("Maya's Desktop"))
                                .value(QStringLiteral("shareId"))
                                .toString();
    ASSERT_FALSE(shareId.isEmpty());
    const std::string disable = "/shares/" + shareId.toStdString() + "/disable";
    backend.scriptNext(disable, devbackend::Answer{.passThrough = true, .untilReleased = true});
    shell.doubleClick(ui.inside(ui.item("shareTile_Maya's Desktop"), "disableShare"), "disableShare");
    ASSERT_TRUE(ui.waitFor([&] { return shell.sent("POST", disable) >= 1; }));
    EXPECT_FALSE(ui.inside(ui.item("shareTile_Maya's Desktop"), "disableShare")->isEnabled())
        << "disabled while it runs";
    backend.releaseHeld();
    ASSERT_TRUE(ui.waitFor([&] {
        return tileNamed(vm, "sharedDevices", QStringLiteral("name"), QStringLiteral("Maya's Desktop"))
            .value(QStringLiteral("disabled"))
            .toBool();
    }));
    tarnvale::testing::spin(200);
    EXPECT_EQ(shell.sent("POST", disable), 1);

    // Incoming: accept the pending invite.
    ui.click("tabIncoming");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("acceptInvite"); }));
    const QVariantList incoming = vm->property("incomingInvites").toList();
    ASSERT_EQ(incoming.size(), 1);
    const std::string accept =
        "/shares/invites/" + incoming.first().toMap().value(QStringLiteral("id")).toString().toStdString() + "/accept";
    backend.scriptNext(accept, devbackend::Answer{.passThrough = true, .untilReleased = true});
    shell.doubleClick(ui.item("acceptInvite"), "acceptInvite");
    ASSERT_TRUE(ui.waitFor([&] { return shell.sent("POST", accept) >= 1; }));
    backend.releaseHeld();
    ASSERT_TRUE(ui.waitFor([&] { return vm->property("incomingInvites").toList().isEmpty(); }));
    tarnvale::testing::spin(200);
    EXPECT_EQ(shell.sent("POST", accept), 1);
    EXPECT_FALSE(shell.notices.contains(QStringLiteral("Unable to accept this invite.")))
        << shell.notices.join(u'|').toStdString();
}

// Signed out and in as someone else whose first load fails: none of the last account's DNS
// names or devices show.
TEST(SignOut, TheNextAccountNeverSeesTheLastOnesRows) {
    DemoWindow shell;
    Ui &ui = shell.ui;
    auto &backend = shell.backend();
    const QString other = QStringLiteral("second@tarnvale.test");
    const QString password = QStringLiteral("another password here");
    shell.scope.server.seedAccount(other.toStdString(), password.toStdString(), "Second User");

    ui.click("tabProfile");
    shell.router->push(QStringLiteral("/profile/dns"));
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("dnsEntry_nas.home"); }));
    ui.click("tabDevices");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("devicesList"); }));

    await(shell.scope.auth().logout());
    ASSERT_TRUE(ui.waitFor([&] { return !shell.router->inShell(); }));
    backend.scriptNext("/dns/entries", devbackend::Answer{.status = 503, .body = R"({"message":"DNS is resting"})"});
    backend.scriptNext("/devices", devbackend::Answer{.passThrough = true, .untilReleased = true});
    await(shell.scope.auth().login(other, password));
    ASSERT_TRUE(ui.waitFor([&] { return shell.router->inShell(); }));

    // The device list of the new account is still on its way: nothing of the last one shows.
    ui.click("tabDevices");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("devicesScreen"); }));
    tarnvale::testing::spin(200);
    EXPECT_FALSE(ui.shown("devicesList")) << "no list before the new account's answer";
    backend.releaseHeld();

    const int loads = shell.sent("GET", "/dns/entries");
    ui.click("tabProfile");
    shell.router->push(QStringLiteral("/profile/dns"));
    ASSERT_TRUE(ui.waitFor([&] { return shell.sent("GET", "/dns/entries") > loads && ui.shown("dnsEmpty"); }));
    tarnvale::testing::spin(200);
    for (const char *name : {"dnsEntry_nas.home", "dnsEntry_printer.home", "dnsEntry_grafana.lab"}) {
        EXPECT_FALSE(ui.shown(name)) << name;
    }
}

// Two groups of one name holding the same node, then one of them gone: the picker has a row per
// listing, then one fewer.
TEST(Lists, RepeatedListingsKeepOneRowEachAndLoseTheirTail) {
    DemoWindow shell;
    Ui &ui = shell.ui;
    auto &backend = shell.backend();
    ASSERT_TRUE(ui.waitFor([&] { return ui.object("homeVm") != nullptr; }));
    QObject *home = ui.object("homeVm");
    auto *rows = home->property("pickerRows").value<QAbstractItemModel *>();
    ASSERT_TRUE(rows);
    const auto answer = [](bool both) {
        const nlohmann::ordered_json node = {
            {"device_id", "node-1"}, {"device_name", "Lab Box"}, {"platform", "linux"}, {"is_online", true}};
        nlohmann::ordered_json groups =
            nlohmann::ordered_json::array({{{"group_id", "g1"}, {"group_name", "Lab"}, {"nodes", {node}}}});
        if (both) {
            groups.push_back({{"group_id", "g2"}, {"group_name", "Lab"}, {"nodes", {node}}});
        }
        return devbackend::Answer{.body = nlohmann::ordered_json{{"owned", {node}},
                                                                 {"groups", groups},
                                                                 {"shared", nlohmann::ordered_json::array()}}
                                              .dump()};
    };
    const auto reload = [&](bool both) {
        backend.scriptNext("/nodes/available", answer(both));
        QMetaObject::invokeMethod(home, "refresh");
    };
    // After the screen's own first load, so that no answer of it overtakes the scripted ones.
    const auto &nodes = *shell.scope.registry.read(nodesProvider);
    ASSERT_TRUE(ui.waitFor([&] {
        return backend.requestCount("/nodes/available") >= 1 && !nodes.state().isLoading() && rows->rowCount() > 0;
    }));
    reload(true);
    ASSERT_TRUE(ui.waitFor([&] { return rows->rowCount() == 3; })) << rows->rowCount();
    QStringList keys;
    for (int row = 0; row < rows->rowCount(); ++row) {
        keys << rows->data(rows->index(row, 0), Qt::UserRole).toMap().value(QStringLiteral("key")).toString();
    }
    keys.removeDuplicates();
    EXPECT_EQ(keys.size(), 3) << "each listing has a key of its own";
    reload(false);
    ASSERT_TRUE(ui.waitFor([&] { return rows->rowCount() == 2; })) << rows->rowCount();
}
