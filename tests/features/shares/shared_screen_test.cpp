// The sharing screen and the share sheet in the real window against the dev backend's demo
// world (a friend who shares with the account and has invites from it).
#include "app/app_context.h"
#include "app/tarnvale_app.h"
#include "features/shares/models/share_expiry.h"
#include "support/app_window.h"
#include "support/auth_scope.h"
#include "support/ui_driver.h"

#include <gtest/gtest.h>

using namespace tarnvale;
using tarnvale::testing::AppWindow;
using tarnvale::testing::AuthScope;
using tarnvale::testing::await;
using tarnvale::testing::Ui;
using tarnvale::testing::textOf;

namespace {

std::string tileName(const char *prefix, const std::string &id) { return prefix + id; }

} // namespace

TEST(SharedScreens, ReceivedSentIncomingAndTheShareSheetThroughTheRealWindow) {
    AuthScope scope;
    auto &backend = scope.server.backend();
    const std::string owner = scope.ownerId();
    backend.seedDemo(owner);
    // The demo world gets one more device of the owner's, with sharing allowed, so that the share
    // sheet later offers it and the test can invite to a device whose id it knows. It is added
    // before sign-in, so the app's first fetch can already contain it.
    devbackend::DeviceRecord studio;
    studio.ownerId = owner;
    studio.deviceName = "Studio Mac";
    studio.platform = "macos";
    studio.publicKey = devbackend::DeviceStore::randomPublicKey();
    studio.isSharingAllowed = true;
    const std::string studioId = backend.devices().add(studio).id;
    scope.signIn();
    // The app runs on a controllable clock, while the backend calls below and the expected
    // expiries use the system's time. Setting them to the same moment keeps "future" and "past"
    // the same on both sides.
    scope.clock->setWallClock(QDateTime::currentDateTimeUtc());
    const auto now = [] { return std::chrono::system_clock::now(); };
    // Reads the backend's view of a received share by device name, which lets the test confirm an
    // action apart from what the screen shows. It gives nullopt if no such share is live, so the
    // places that dereference the result rely on the share being there.
    const auto receivedShare = [&](const std::string &deviceName) -> std::optional<devbackend::ShareRecord> {
        for (const auto &share : backend.shares().received(owner, now())) {
            const auto device = backend.devices().findById(share.resourceId);
            if (device && device->deviceName == deviceName) {
                return share;
            }
        }
        return std::nullopt;
    };

    AppWindow window(scope.registry);
    ASSERT_TRUE(window.openShell({1120, 1200}));
    auto &[app, ui, router] = window;
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("tabBar"); }));
    ui.click("tabShared");

    // Received: the banner, a device and a group from the friend, one share switched off.
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("limitBanner"); }));
    // With two of three places in use one is free, which is why the switched-off laptop share can
    // offer an enabled button.
    EXPECT_EQ(textOf(ui.item("limitTitle")), QStringLiteral("Enabled shares: 2 / 3"));
    EXPECT_EQ(textOf(ui.item("limitLine")), QStringLiteral("Your received shares are within your plan limit."));
    EXPECT_TRUE(ui.shown("shareTile_Family"));
    QQuickItem *laptop = ui.item("shareTile_Maya's Laptop");
    ASSERT_TRUE(laptop);
    EXPECT_TRUE(ui.inside(laptop, "enableShare")->isEnabled());
    QQuickItem *desktop = ui.item("shareTile_Maya's Desktop");
    ui.clickOn(ui.inside(desktop, "disableShare"), "disableShare");
    // Waits for the backend first and the banner second: the first shows that the request arrived,
    // the second that the screen took up the new count.
    ASSERT_TRUE(ui.waitFor([&] { return receivedShare("Maya's Desktop")->disabledAt.has_value(); }));
    ASSERT_TRUE(ui.waitFor([&] {
        return textOf(ui.item("limitTitle")) == QStringLiteral("Enabled shares: 1 / 3");
    }));

    // At the plan's limit a switched-off share cannot be switched on.
    backend.shares().setShareLimit(owner, 1);
    QObject *vm = ui.object("sharedVm");
    ASSERT_TRUE(vm);
    QMetaObject::invokeMethod(vm, "refreshReceived");
    // The tile is looked up afresh on each try and checked for null, because the refresh may
    // replace the tiles and leave the earlier pointer stale.
    ASSERT_TRUE(ui.waitFor([&] {
        QQuickItem *tile = ui.item("shareTile_Maya's Laptop");
        return tile && !ui.inside(tile, "enableShare")->isEnabled();
    }));

    // Incoming: accept the friend's invite; the share comes in (switched off: the limit).
    ui.click("tabIncoming");
    // The backend's record supplies the id from which the tile's object name is built. Exactly one
    // pending invite is expected, so the list must be empty after accepting it.
    const auto pending = backend.shares().incoming(owner);
    ASSERT_EQ(pending.size(), 1u);
    const std::string incomingTile = tileName("incomingInvite_", pending[0].id);
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown(incomingTile.c_str()); }));
    ui.clickOn(ui.inside(ui.item(incomingTile.c_str()), "acceptInvite"), "acceptInvite");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("incomingEmpty"); }));
    // Asks for the item's existence and not its visibility, because the Incoming tab is in front
    // while the new tile belongs to the Received list.
    ASSERT_TRUE(ui.waitFor([&] { return ui.item("shareTile_Lab Pi") != nullptr; }));
    EXPECT_TRUE(receivedShare("Lab Pi")->disabledAt.has_value());

    // Sent: one month more for the accepted share, and the pending invite cancelled.
    ui.click("tabSent");
    std::string acceptedId;
    std::string pendingId;
    // Whatever is not accepted lands in pendingId, so this relies on the demo world having one
    // accepted and one pending invite; with more, the last of each kind would win.
    for (const auto &invite : backend.shares().outgoing(owner)) {
        (invite.status == "accepted" ? acceptedId : pendingId) = invite.id;
    }
    const std::string acceptedTile = tileName("sentInvite_", acceptedId);
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown(acceptedTile.c_str()); }));
    // The accepted invite has to be the first in the list and its share must have an expiry, as
    // both values are dereferenced. The old expiry is copied before the click, since the update
    // overwrites it.
    const auto shareId = *backend.shares().outgoing(owner)[0].shareId;
    const auto oldExpiry = *backend.shares().share(shareId)->expiresAt;
    ui.clickOn(ui.inside(ui.item(acceptedTile.c_str()), "shareActions"), "shareActions");
    ui.click("updateExpiration");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("expiryText"); }));
    EXPECT_TRUE(textOf(ui.item("expiryText")).startsWith(QStringLiteral("Current expiry: ")));
    ui.click("expiryAddMonth");
    ASSERT_TRUE(ui.waitFor([&] { return noticeText(ui) == QStringLiteral("Access expiration updated"); }));
    const QDateTime old = QDateTime::fromSecsSinceEpoch(std::chrono::system_clock::to_time_t(oldExpiry));
    // The expected time comes from the same rule the dialog uses. As long as the old expiry lies
    // ahead, the month counts from it and not from now, so reading the clock a little later than
    // the app did makes no difference.
    const QDateTime expected = shares::addOneMonth(QDateTime::currentDateTime(), old);
    EXPECT_EQ(std::chrono::system_clock::to_time_t(*backend.shares().share(shareId)->expiresAt), expected.toSecsSinceEpoch());
    const std::string pendingTile = tileName("sentInvite_", pendingId);
    // The dialog covers the list while it is open, so a click on the tile's cancel button has to
    // wait until it is gone.
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("expiryText"); })) << "the dialog has closed";
    ui.clickOn(ui.inside(ui.item(pendingTile.c_str()), "cancelInvite"), "cancelInvite");
    // The cancelled invite stays in the list with a new status instead of vanishing, so the test
    // waits for the text and not for the tile to go.
    ASSERT_TRUE(ui.waitFor([&] {
        return textOf(ui.inside(ui.item(pendingTile.c_str()), "statusText")) == QStringLiteral("revoked");
    }));

    // The share sheet: the shareable devices, a custom date picked and cancelled, then sent.
    ui.click("inviteButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("sendInviteButton"); }));
    QObject *sheet = ui.object("shareSheetVm");
    ASSERT_TRUE(sheet);
    QStringList names;
    for (const QVariant &device : sheet->property("devices").toList()) {
        names.append(device.toMap().value(QStringLiteral("name")).toString());
    }
    // Sorted because the check is about which devices are offered, not their order.
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("Home Server"), QStringLiteral("Office Workstation"), QStringLiteral("Studio Mac")}))
        << "the active devices that may be shared";
    // The view model selects by position in its own list, so the index is looked up there and not
    // in the sorted names, where it could differ. It is -1 if the device is absent.
    const int studioIndex = [&] {
        const QVariantList devices = sheet->property("devices").toList();
        for (int i = 0; i < devices.size(); ++i) {
            if (devices[i].toMap().value(QStringLiteral("name")) == QStringLiteral("Studio Mac")) {
                return i;
            }
        }
        return -1;
    }();
    // Neither a recipient nor a device has been chosen yet. The button comes alive once both are
    // there, since the preset chosen at the start already gives an expiry.
    EXPECT_FALSE(ui.item("sendInviteButton")->isEnabled());
    // The spaces around the name are deliberate: the stored invite is checked further down for
    // plain "maya", so they have to be trimmed on the way.
    ui.type("recipientField", QStringLiteral("  maya "));
    sheet->setProperty("deviceIndex", studioIndex);
    ASSERT_TRUE(ui.waitFor([&] { return ui.item("sendInviteButton")->isEnabled(); }));
    EXPECT_TRUE(textOf(ui.item("expiryLine")).startsWith(QStringLiteral("Expires ")));

    QObject *drawer = ui.object("shareSheet");
    // Index 4 is "Custom date", the last preset. Setting the property goes past the control a user
    // would click, so opening the pickers is a separate call.
    sheet->setProperty("presetIndex", 4);
    QMetaObject::invokeMethod(drawer, "openPickers");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("sheetDatePickerField"); })) << "the date picker starts with typing";
    QObject *datePicker = ui.object("sheetDatePicker");
    QMetaObject::invokeMethod(datePicker, "reject");
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("sheetDatePickerField"); }));
    // Custom without a date has no expiry, the same value as permanent. If the button stayed
    // enabled, a user who cancelled the picker could send an invite that does not run out.
    EXPECT_FALSE(ui.item("sendInviteButton")->isEnabled()) << "custom without a date cannot be sent";
    EXPECT_EQ(textOf(ui.item("expiryLine")), QStringLiteral("No expiration"));

    // Counted from today so that the date lies ahead whenever the test runs; the same text is
    // typed into the field, expected in the sheet and parsed back for the final comparison.
    const QString day = QDate::currentDate().addDays(10).toString(QStringLiteral("yyyy-MM-dd"));
    ui.click("customDateButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("sheetDatePickerField"); }));
    ui.type("sheetDatePickerField", day);
    ui.click("sheetDatePickerOk");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("timePickerOk"); }));
    // The time picker opens after the date is confirmed. Its boxes are set by property, and the
    // chosen time takes effect on OK, so 18:30 appears in the expiry line after the next click.
    ui.item("hourBox")->setProperty("value", 18);
    ui.item("minuteBox")->setProperty("value", 30);
    ui.click("timePickerOk");
    ASSERT_TRUE(ui.waitFor([&] { return textOf(ui.item("expiryLine")) == QStringLiteral("Expires ") + day + " 18:30"; }))
        << textOf(ui.item("expiryLine")).toStdString();
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("timePickerOk"); })) << "the time picker has closed";
    ui.click("sendInviteButton");
    ASSERT_TRUE(ui.waitFor([&] { return noticeText(ui) == QStringLiteral("Invite sent"); })) << noticeText(ui).toStdString();
    // New invites are added at the end, so the last one is the one just sent.
    const auto sent = backend.shares().outgoing(owner).back();
    EXPECT_EQ(sent.resourceId, studioId);
    EXPECT_EQ(sent.recipientHandle, "maya");
    ASSERT_TRUE(sent.expiresAt);
    // Both sides are brought to whole seconds since the epoch. The typed day and 18:30 are local
    // time, so this also proves that the conversion to UTC and back kept the moment.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(*sent.expiresAt),
              QDateTime(QDate::fromString(day, Qt::ISODate), QTime(18, 30)).toSecsSinceEpoch());

    // The same invite again is refused by the backend, and the sheet says so.
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("sendInviteButton"); }));
    ui.click("inviteButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("sendInviteButton"); }));
    ui.type("recipientField", QStringLiteral("maya"));
    // The sheet's view model is the object found at the first opening, so it has to outlive the
    // closing of the sheet. Recipient and device are entered again for the second invite.
    sheet->setProperty("deviceIndex", studioIndex);
    ui.click("sendInviteButton");
    // The first invite for this device is still pending, so the backend turns down the repeat. The
    // notice has to change from "Invite sent", and that change is what the wait catches.
    ASSERT_TRUE(ui.waitFor([&] { return noticeText(ui) == QStringLiteral("Failed to send invite"); }));
}

// The shell keeps the page for the session: each visit fetches every list again, so an invite
// that came in meanwhile shows, and a tab whose fetch failed offers Retry.
TEST(SharedScreens, EveryVisitFetchesAgainAndEveryTabRetries) {
    AuthScope scope;
    auto &backend = scope.server.backend();
    const std::string owner = scope.ownerId();
    backend.seedDemo(owner);
    scope.signIn();

    AppWindow window(scope.registry);
    ASSERT_TRUE(window.openShell({1120, 1200}));
    auto &[app, ui, router] = window;
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("tabBar"); }));
    ui.click("tabShared");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("limitBanner"); }));
    QObject *vm = ui.object("sharedVm");
    ASSERT_TRUE(vm);
    // Both lists must have finished their first fetch before replies are scripted. A request still
    // on its way could otherwise use up a scripted failure meant for the next visit.
    ASSERT_TRUE(ui.waitFor([&] {
        return vm->property("sentStatus").toString() != QStringLiteral("loading") &&
               vm->property("incomingStatus").toString() != QStringLiteral("loading");
    }));
    ui.click("tabHome");
    ASSERT_TRUE(ui.waitFor([&] { return !ui.shown("sharedScreen"); }));

    // Away from the page: a new invite arrives, and the next fetches of two lists fail.
    const auto pending = backend.shares().incoming(owner);
    ASSERT_EQ(pending.size(), 1u);
    devbackend::InviteRecord fresh = pending[0];
    // The copy keeps sender, recipient and resource of the pending invite. Its id is cleared so
    // that the store gives it a new one, which the returned record carries.
    fresh.id.clear();
    fresh.message = "One more";
    const std::string freshTile = tileName("incomingInvite_", backend.shares().addInvite(fresh).id);
    // Each scripted reply serves one request. The visit takes the 503 and Retry then gets the real
    // answer, so no reset is needed in between.
    backend.scriptNext("/shares/invites/outgoing", {503, R"({"message":"Sent invites are resting"})"});
    backend.scriptNext("/shares/invites/incoming", {503, R"({"message":"Incoming invites are resting"})"});

    ui.click("tabShared");
    ui.click("tabSent");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("sentError"); })) << "shown again, the page fetched again";
    ui.click("sentRetry");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("sentList"); }));

    // The incoming list shows its error although the Sent tab was in front after the return: the
    // visit fetched both lists, and retrying one left the other alone.
    ui.click("tabIncoming");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("incomingError"); }));
    ui.click("incomingRetry");
    // The new invite can appear only after a fetch made since it was added, so its tile proves
    // that Retry loaded fresh data and did not bring back the old list.
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown(freshTile.c_str()); }));
}
