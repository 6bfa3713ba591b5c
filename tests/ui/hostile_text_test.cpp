// Other people's text in every field the screens show: names, descriptions, messages and error
// texts carry an <img> pointing at a local port, a <b> and an entity. Each screen of the tour is
// shown with them; nothing may reach the port and no label may draw a tag as styling.
#include "app/app_context.h"
#include "app/tarnvale_app.h"
#include "features/devices/providers/devices_notifier.h"
#include "support/auth_scope.h"
#include "support/ui_driver.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <functional>

using namespace tarnvale;
using tarnvale::testing::AuthScope;
using tarnvale::testing::await;
using tarnvale::testing::Ui;

namespace {

// Every text item in the window and its popups that would draw `text` as markup.
QStringList drawnAsMarkup(QQuickWindow *window) {
    // Climbs to the topmost item, so that whatever hangs beside the content item is walked as
    // well.
    QQuickItem *root = window->contentItem();
    while (root->parentItem()) {
        root = root->parentItem();
    }
    QStringList found;
    // A std::function, because a plain lambda cannot call itself by name.
    const std::function<void(QQuickItem *)> walk = [&](QQuickItem *item) {
        // Asked by class name, which also matches derived types and needs no private Qt headers.
        // Visibility is not looked at, so hidden labels count too.
        if (item->inherits("QQuickText") || item->inherits("QQuickTextEdit")) {
            const QString text = item->property("text").toString();
            const int format = item->property("textFormat").toInt();
            // AutoText turns into markup only when Qt takes the text for rich text, so the same
            // guess is asked here. StyledText belongs to the Text item and is no value of
            // Qt::TextFormat, hence the bare 4.
            const bool markup = format == Qt::RichText || format == Qt::MarkdownText || format == 4 /* StyledText */ ||
                                (format == Qt::AutoText && Qt::mightBeRichText(text));
            // A markup label whose text holds no "<" passes, such as one that escapes the names it
            // is given.
            if (markup && text.contains(u'<')) {
                found << QString::fromLatin1(item->metaObject()->className()) + u' ' + item->objectName() +
                             QStringLiteral(": ") + text;
            }
        }
        for (QQuickItem *child : item->childItems()) {
            walk(child);
        }
    };
    walk(root);
    return found;
}

} // namespace

TEST(HostileText, NothingFromTheBackendOrOtherUsersIsReadAsMarkup) {
    // Stands in for the address in the image tag. listen() without a port takes a free one, which
    // then goes into `tag`.
    QTcpServer trap;
    ASSERT_TRUE(trap.listen(QHostAddress::LocalHost));
    int reached = 0;
    QObject::connect(&trap, &QTcpServer::newConnection, [&] {
        // One signal may stand for several connections, so all that are waiting are taken and
        // counted.
        while (QTcpSocket *socket = trap.nextPendingConnection()) {
            ++reached;
            socket->close();
        }
    });
    const std::string tag = "<img src=\"http://127.0.0.1:" + std::to_string(trap.serverPort()) + "/x\">";
    // Keeps the plain name in front, so that a screen or notice can still be recognised by it, as
    // "firewall down" is later on.
    const auto hostile = [&](const std::string &name) { return name + " " + tag + "<b>bold</b> &lt;i&gt;"; };

    // The user, a friend who shares with them, and the demo world with every name made hostile.
    AuthScope scope;
    auto &backend = scope.server.backend();
    const std::string email = "eve@tarnvale.test";
    const std::string password = "a password for eve";
    const std::string owner = scope.server.seedAccount(email, password, hostile("Eve"), "eve").id;
    const std::string friendId =
        scope.server.seedAccount("mal@tarnvale.test", "a password for mal", hostile("Mal"), "mal").id;
    backend.seedDemo(owner, friendId);
    std::string server;
    std::string friendDevice;
    // Renames the devices of both accounts, since the owner also sees those the friend shares.
    for (const std::string &who : {owner, friendId}) {
        for (const auto &device : backend.devices().list(who)) {
            // Has to come before the rename below, after which the name no longer equals "Home
            // Server".
            if (device.deviceName == "Home Server") {
                server = device.id;
            }
            if (who == friendId) {
                // Ends up as the last device in the friend's list; which one does not matter, the
                // invite only needs a device the friend owns.
                friendDevice = device.id;
            }
            backend.devices().update(who, device.id, [&](devbackend::DeviceRecord &record) {
                record.deviceName = hostile(record.deviceName);
            });
        }
    }
    // The id goes into the group, the firewall rule and the device routes below, which would make
    // no sense without it.
    ASSERT_FALSE(server.empty());
    // From here on, records go straight into the backend's stores: a group's name and description,
    // a DNS host name, a firewall rule's note and an invite's message each carry the text.
    const auto group = backend.groups().add(owner, hostile("Lab"), hostile("the lab's description"));
    backend.groups().addMember(owner, group.id, server);
    devbackend::DnsRecord dns;
    dns.ownerId = owner;
    dns.hostname = hostile("host");
    dns.ipAddress = "192.168.1.9";
    backend.policy().addDns(dns);
    backend.policy().addRule(server, {0, "tcp", 80, 80, "inbound", "allow", 100, hostile("a note")});
    devbackend::InviteRecord invite;
    invite.senderId = friendId;
    invite.recipientId = owner;
    invite.recipientHandle = "eve";
    invite.resourceType = "device";
    invite.resourceId = friendDevice;
    invite.message = hostile("a message");
    invite.createdAt = std::chrono::system_clock::now();
    backend.shares().addInvite(invite);

    // Started only after everything is seeded and with nobody signed in, so the tour begins at the
    // login page and later loads bring the hostile names.
    TarnvaleApp app(scope.registry);
    ASSERT_TRUE(app.start());
    Ui ui{app.window()};
    ui.window->resize(1120, 1100);
    ui.window->show();
    app.onFirstFrame();
    Router *router = app.context()->router();
    QStringList shown;
    // Gives the screen 300 ms to settle and any image fetch time to start, then collects what it
    // finds. Nothing fails here, so one run reports every screen that draws markup.
    const auto look = [&](const char *where) {
        tarnvale::testing::spin(300);
        for (const QString &found : drawnAsMarkup(ui.window)) {
            shown << QString::fromLatin1(where) + QStringLiteral(" | ") + found;
        }
    };

    // The sign-in page with the backend's refusal in its banner.
    ASSERT_TRUE(ui.waitFor([&] { return ui.item("loginScreen") != nullptr; }));
    // Only the next login gets this answer. The one after it, with the right password, reaches the
    // backend's real check.
    backend.scriptNext(
        "/auth/login",
        devbackend::Answer{.status = 401, .body = devbackend::Json{{"message", hostile("refused")}}.dump()});
    await(scope.auth().login(QString::fromStdString(email), QStringLiteral("not the password")));
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("authErrorBanner"); }));
    look("login");

    await(scope.auth().login(QString::fromStdString(email), QString::fromStdString(password)));
    ASSERT_TRUE(ui.waitFor([&] { return router->inShell() && ui.shown("homeScreen"); }));
    await(scope.registry.read(devicesProvider)->fetchDevices());
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("bridgePanel"); }));
    look("home");
    QMetaObject::invokeMethod(ui.object("nodePicker"), "open");
    // The picker is looked at once it is fully open, and the tour goes on only when it is no
    // longer visible.
    ASSERT_TRUE(ui.waitFor([&] { return ui.object("nodePicker")->property("opened").toBool(); }));
    look("node picker");
    QMetaObject::invokeMethod(ui.object("nodePicker"), "close");
    ASSERT_TRUE(ui.waitFor([&] { return !ui.object("nodePicker")->property("visible").toBool(); }));

    ui.click("tabDevices");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("devicesList"); }));
    look("devices");
    router->push(QStringLiteral("/devices/") + QString::fromStdString(server));
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("revokeButton") && ui.shown("connection_0"); }));
    look("device page");
    // Scripted before the page is opened, so that its first load is the one that fails and puts
    // the hostile message into a notice.
    backend.scriptNext(
        "/devices/" + server + "/firewall",
        devbackend::Answer{.status = 500, .body = devbackend::Json{{"message", hostile("firewall down")}}.dump()});
    router->push(QStringLiteral("/devices/") + QString::fromStdString(server) + QStringLiteral("/firewall"));
    ASSERT_TRUE(
        ui.waitFor([&] { return tarnvale::testing::noticeText(ui).contains(QStringLiteral("firewall down")); }));
    look("firewall error notice");
    router->pop();
    router->push(QStringLiteral("/devices/") + QString::fromStdString(server) + QStringLiteral("/firewall"));
    // The scripted failure is used up by now, so this load gets the real rules and their hostile
    // note.
    QMetaObject::invokeMethod(ui.object("firewallVm"), "retry");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("rulesCard") && ui.shown("ruleLine"); }));
    look("firewall");

    ui.click("tabGroups");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("groupsList"); }));
    look("groups");
    router->push(QStringLiteral("/groups/") + QString::fromStdString(group.id));
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("groupDetailScreen") && ui.shown("membersList"); }));
    look("group page");
    // The devices that may join, in the add dialog's drop-down.
    ui.click("addDeviceButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("memberChoice"); }));
    // The drop-down is not found by a name of its own, so it is reached through the control's
    // `popup` property.
    QObject *choices = ui.object("memberChoice")->property("popup").value<QObject *>();
    ASSERT_TRUE(choices);
    QMetaObject::invokeMethod(choices, "open");
    ASSERT_TRUE(ui.waitFor([&] { return choices->property("opened").toBool(); }));
    look("add member choices");
    QMetaObject::invokeMethod(choices, "close");
    QMetaObject::invokeMethod(ui.object("addMemberDialog"), "close");
    // The dialog has to be gone before the tour clicks the next tab.
    ASSERT_TRUE(ui.waitFor([&] { return !ui.object("addMemberDialog")->property("visible").toBool(); }));

    ui.click("tabShared");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("sharedScreen"); }));
    // These tabs share one screen and no item is waited for after the click, so each gets a fixed
    // time to load before it is looked at.
    for (const char *tab : {"tabReceived", "tabSent", "tabIncoming"}) {
        ui.click(tab);
        tarnvale::testing::spin(300);
        look(tab);
    }

    ui.click("tabProfile");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("profileName"); }));
    look("profile");
    router->push(QStringLiteral("/profile/dns"));
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("dnsList"); }));
    look("dns");
    router->pop();
    router->push(QStringLiteral("/profile/filesync"));
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("fileSyncScreen"); }));
    look("file sync");
    router->selectTab(4);
    router->push(QStringLiteral("/profile/billing"));
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("billingScreen"); }));
    look("billing");

    // The bridge's disconnect question names the node in its title.
    ui.click("tabHome");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("bridgePanel"); }));
    QQuickItem *disconnect = nullptr;
    // Searches the whole tree on each try and takes the first visible item of that name; a hidden
    // one would be no use for clicking.
    ASSERT_TRUE(ui.waitFor([&] {
        disconnect = nullptr;
        const std::function<void(QQuickItem *)> find = [&](QQuickItem *item) {
            if (!disconnect && item->objectName() == QStringLiteral("disconnectBridge") && item->isVisible()) {
                disconnect = item;
            }
            for (QQuickItem *child : item->childItems()) {
                find(child);
            }
        };
        find(ui.window->contentItem());
        return disconnect != nullptr;
    }));
    // The click goes to a place in the window, so the button has to be scrolled into view first.
    ui.scrollTo("homeScroll", disconnect);
    ui.clickOn(disconnect, "disconnectBridge");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("disconnectBridgeConfirm"); }));
    look("bridge disconnect question");

    EXPECT_TRUE(shown.isEmpty()) << shown.join(u'\n').toStdString();
    // Connections are counted only while the event loop runs, so a late fetch gets a last chance
    // to show up before the count is checked.
    tarnvale::testing::spin(300);
    EXPECT_EQ(reached, 0) << "a label fetched the address in someone's text";
}
