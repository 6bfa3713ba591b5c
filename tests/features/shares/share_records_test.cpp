// Share and invite records: strict types, defaults, lenient times (the invite's creation time
// strict); the expiry presets and date rules; the invite body and the sharing screen's texts.
#include "features/shared_nodes/screens/shared_view_model.h"
#include "features/shares/models/share_expiry.h"
#include "features/shares/models/share_model.h"
#include "features/shares/providers/shares_provider.h"

#include <gtest/gtest.h>

namespace tarnvale {
namespace {

json::Json parse(const char *text) { return json::Json::parse(text); }

TEST(ShareRecords, InvitesReadWithTheirDefaultsAndAStrictCreationTime) {
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000);
    // The caller passes in the time that stands in for a missing created_at, so the default can be
    // compared exactly instead of against a moving clock.
    const ShareInvite bare = ShareInvite::fromJson(parse(R"({"id":"inv1"})"), now);
    EXPECT_EQ(bare.permission, QStringLiteral("use_only"));
    EXPECT_EQ(bare.status, QStringLiteral("pending"));
    EXPECT_EQ(bare.recipientHandle, std::nullopt);
    EXPECT_EQ(bare.expiresAt, std::nullopt);
    EXPECT_EQ(bare.createdAt, now);

    // The two times are treated differently on purpose of the record's rules: the unreadable
    // expires_at becomes "none", while created_at must parse if it is present. The explicit null
    // for recipient_user_id is accepted too.
    const ShareInvite full = ShareInvite::fromJson(
        parse(R"({"id":"inv2","sender_user_id":"u1","recipient_user_id":null,"recipient_handle":"maya",
                 "resource_type":"device","resource_id":"d1","status":"accepted","share_id":"sh1",
                 "message":"for the trip","expires_at":"not a date","created_at":"2026-03-01T10:00:00Z"})"),
        now);
    EXPECT_EQ(full.recipientHandle, QStringLiteral("maya"));
    EXPECT_EQ(full.shareId, QStringLiteral("sh1"));
    EXPECT_EQ(full.expiresAt, std::nullopt) << "an unreadable expiry is none";
    EXPECT_EQ(full.createdAt, QDateTime(QDate(2026, 3, 1), QTime(10, 0), Qt::UTC));

    // The id is required and must be a string, so a number is refused here instead of being turned
    // into text. The "yesterday" case is the strict counterpart of the "not a date" expiry above.
    for (const char *bad : {R"({})", R"({"id":5})", R"({"id":"i","created_at":"yesterday"})",
                            R"({"id":"i","status":1})", R"({"id":"i","message":true})", "[]"}) {
        EXPECT_THROW(ShareInvite::fromJson(parse(bad), now), json::FormatError) << bad;
    }
}

TEST(ShareRecords, AvailableSharesAndTheirSummaries) {
    // Every key of the response is optional: no lists means no shares, and a missing limit reads
    // as 0, which differs from the -1 that the banner shows as unlimited.
    const AvailableSharesResponse empty = AvailableSharesResponse::fromJson(parse("{}"));
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.planShareLimit, 0);

    // The device carries disabled_at and the group does not, and that alone decides isDisabled()
    // for each. The owner's name is left out of both, and the device's reads as an empty string.
    const AvailableSharesResponse r = AvailableSharesResponse::fromJson(parse(R"({
        "devices":[{"share_id":"s1","device_id":"d1","device_name":"Maya's Desktop","is_online":true,
                    "disabled_at":"2026-02-01T00:00:00Z","can_enable":true,"expires_at":null}],
        "node_groups":[{"share_id":"s2","node_group_id":"g1","node_group_name":"Lab","member_count":3.9}],
        "enabled_count":1,"plan_share_limit":-1,"over_limit":false})"));
    EXPECT_FALSE(r.isEmpty());
    ASSERT_EQ(r.devices.size(), 1);
    EXPECT_TRUE(r.devices[0].isDisabled());
    EXPECT_TRUE(r.devices[0].canEnable);
    EXPECT_EQ(r.devices[0].ownerDisplayName, QString());
    ASSERT_EQ(r.nodeGroups.size(), 1);
    EXPECT_EQ(r.nodeGroups[0].memberCount, 3) << "numbers are truncated";
    EXPECT_FALSE(r.nodeGroups[0].isDisabled());
    EXPECT_EQ(r.planShareLimit, -1);

    // Inside an entry the rules are stricter than at the top level: a device or group without its
    // name is refused. The other cases are wrong types, such as an object where the list belongs
    // or 1 where a boolean belongs. One bad entry rejects the whole response.
    for (const char *bad : {R"({"devices":[{"share_id":"s","device_id":"d"}]})",
                            R"({"devices":[{"share_id":"s","device_id":"d","device_name":"n","is_online":"yes"}]})",
                            R"({"node_groups":[{"share_id":"s","node_group_id":"g"}]})", R"({"devices":{}})",
                            R"({"enabled_count":"1"})", R"({"over_limit":1})"}) {
        EXPECT_THROW(AvailableSharesResponse::fromJson(parse(bad)), json::FormatError) << bad;
    }
}

TEST(ShareRecords, ExpiryPresetsInOrder) {
    QStringList labels;
    // The order is part of the contract, because the share sheet selects a preset by its position:
    // index 4 is "Custom date". A new preset put in the middle would shift the indexes after it.
    for (const ShareExpiryPreset preset : shares::expiryPresets()) {
        labels.append(shares::presetLabel(preset));
    }
    EXPECT_EQ(labels, (QStringList{QStringLiteral("24 hours"), QStringLiteral("7 days"), QStringLiteral("2 weeks"),
                                   QStringLiteral("Permanent"), QStringLiteral("Custom date")}));
}

QDateTime local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::LocalTime);
}

TEST(ShareExpiry, PresetsCountExactSecondsAndCustomIsTheChoice) {
    // The presets add seconds, not calendar days, so across a clock change the wall time may move
    // by an hour. Starting at 09:15 keeps the result on the 29th even then, which the picker
    // checks below rely on.
    const QDateTime now = local(2026, 3, 28, 9, 15, 42); // a daylight-saving change lies ahead in many zones
    const QDateTime chosen = local(2026, 12, 24, 18, 0);
    const struct {
        ShareExpiryPreset preset;
        std::optional<QDateTime> custom;
        std::optional<QDateTime> expected;
    } cases[] = {
        {ShareExpiryPreset::oneDay, std::nullopt, now.addSecs(86'400)},
        {ShareExpiryPreset::sevenDays, std::nullopt, now.addSecs(604'800)},
        {ShareExpiryPreset::twoWeeks, chosen, now.addSecs(1'209'600)},
        {ShareExpiryPreset::permanent, chosen, std::nullopt},
        {ShareExpiryPreset::custom, std::nullopt, std::nullopt},
        {ShareExpiryPreset::custom, chosen, chosen},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(shares::presetExpiry(c.preset, now, c.custom), c.expected) << shares::presetLabel(c.preset).toStdString();
    }
    // The 59 seconds are dropped and not rounded up, so 09:05:59 shows as 09:05, and month, day
    // and hour are padded with zeros.
    EXPECT_EQ(shares::formatDateTime(local(2025, 3, 7, 9, 5, 59)), QStringLiteral("2025-03-07 09:05"));
    EXPECT_EQ(shares::formatDay(local(2025, 3, 7, 23, 59)), QStringLiteral("2025-03-07"));

    // The sheet's pickers: a day ahead unless something later was chosen before.
    const auto fresh = shares::customPickerStart(now, std::nullopt);
    EXPECT_EQ(fresh.value, now.addSecs(86'400));
    EXPECT_EQ(fresh.openOn, QDate(2026, 3, 29));
    // Date and time are taken from different sources here. The choice at 08:00 lies before now
    // (09:15), so the calendar opens a day ahead, but the hour the user picked is kept.
    const auto earlier = shares::customPickerStart(now, local(2026, 3, 28, 8, 0));
    EXPECT_EQ(earlier.openOn, QDate(2026, 3, 29)) << "a past choice opens the calendar a day ahead";
    EXPECT_EQ(earlier.value.time(), QTime(8, 0)) << "but the time picker keeps its hour";
    EXPECT_EQ(shares::customPickerStart(now, chosen).openOn, QDate(2026, 12, 24));
}

TEST(ShareExpiry, AddOneMonthAndTheCustomDay) {
    const struct {
        const char *what;
        QDateTime now;
        std::optional<QDateTime> current;
        QDateTime expected;
    } cases[] = {
        {"from now without an expiry", local(2026, 8, 31, 10, 30, 12), std::nullopt, local(2026, 9, 30, 10, 30)},
        {"from a future expiry, day clamped", local(2026, 1, 2), local(2027, 1, 31, 17, 5), local(2027, 2, 28, 17, 5)},
        {"leap February", local(2028, 1, 31, 8, 0), std::nullopt, local(2028, 2, 29, 8, 0)},
        {"December rolls over", local(2026, 12, 15, 23, 59, 59), std::nullopt, local(2027, 1, 15, 23, 59)},
        {"an expiry that passed counts from now", local(2026, 6, 10, 12, 0), local(2026, 6, 9, 12, 0),
         local(2026, 7, 10, 12, 0)},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(shares::addOneMonth(c.now, c.current), c.expected) << c.what;
    }
    const QDateTime now = local(2026, 6, 10, 12, 0);
    // An expiry still ahead opens the picker on its own day. A passed or missing one falls back to
    // now plus 30 days: 20 days bring 10 June to the 30th and 10 more to 10 July.
    EXPECT_EQ(shares::expiryPickerDate(now, local(2026, 9, 1, 3, 0)), QDate(2026, 9, 1));
    EXPECT_EQ(shares::expiryPickerDate(now, local(2026, 6, 1)), QDate(2026, 7, 10)) << "30 days ahead";
    EXPECT_EQ(shares::expiryPickerDate(now, std::nullopt), QDate(2026, 7, 10));
    // The last minute of the day with zero seconds, so it fits the whole-minute times used by the
    // pickers and by addOneMonth.
    EXPECT_EQ(shares::endOfDay(QDate(2026, 7, 4)), local(2026, 7, 4, 23, 59));
}

TEST(ShareExpiry, InviteBodyKeysInOrderAndOnlyWhenGiven) {
    const QDateTime when(QDate(2025, 1, 31), QTime(17, 5), Qt::UTC);
    // The text is compared whole, so the order of the keys counts as well as their values, and it
    // is not the order of the arguments. The message is trimmed before it is written.
    EXPECT_EQ(InvitesNotifier::inviteBody(when, QStringLiteral("  see you  "), QStringLiteral("maya"), QStringLiteral("d1")).dump(),
              R"({"recipient_handle":"maya","resource_type":"device","resource_id":"d1","permission":"use_only",)"
              R"("message":"see you","expires_at":"2025-01-31T17:05:00.000Z"})");
    // A message of spaces is empty after trimming and is left out like a missing one. No expiry
    // means no key at all here, not a null.
    EXPECT_EQ(InvitesNotifier::inviteBody(std::nullopt, QStringLiteral("  "), QStringLiteral("maya"), QStringLiteral("d1")).dump(),
              R"({"recipient_handle":"maya","resource_type":"device","resource_id":"d1","permission":"use_only"})")
        << "permanent and without a message: neither key";
    // Times go out in UTC with milliseconds: 18:05 at an offset of 3,600 seconds is 17:05Z, and
    // the .250 survives.
    EXPECT_EQ(shares::expiryText(QDateTime(QDate(2025, 1, 31), QTime(18, 5, 0, 250), Qt::OffsetFromUTC, 3600)),
              QStringLiteral("2025-01-31T17:05:00.250Z"));
}

TEST(SharingTexts, BannerTilesAndChips) {
    AvailableSharesResponse shares;
    shares.enabledCount = 2;
    // A limit of -1 is shown as "unlimited"; any code that compares the count with the limit has
    // to treat it apart from real numbers.
    shares.planShareLimit = -1;
    EXPECT_EQ(SharedViewModel::limitTitleOf(shares), QStringLiteral("Enabled shares: 2 / unlimited"));
    shares.planShareLimit = 3;
    EXPECT_EQ(SharedViewModel::limitTitleOf(shares), QStringLiteral("Enabled shares: 2 / 3"));

    SharedDeviceSummary device;
    device.ownerDisplayName = QStringLiteral("Maya Chen");
    EXPECT_EQ(SharedViewModel::deviceSubtitle(device), QStringLiteral("From: Maya Chen"));
    device.isExitNodeCapable = true;
    // The current time will do because the subtitle depends on whether disabledAt is set and shows
    // no date.
    device.disabledAt = QDateTime::currentDateTime();
    EXPECT_EQ(SharedViewModel::deviceSubtitle(device), QStringLiteral("From: Maya Chen - Exit node - Disabled"));
    SharedNodeGroupSummary group;
    group.ownerDisplayName = QStringLiteral("Maya Chen");
    group.memberCount = 3;
    EXPECT_EQ(SharedViewModel::groupSubtitle(group), QStringLiteral("From: Maya Chen - 3 members"));
    group.disabledAt = QDateTime::currentDateTime();
    EXPECT_EQ(SharedViewModel::groupSubtitle(group), QStringLiteral("From: Maya Chen - 3 members - Disabled"));
    // The owner's name is free text and may contain Qt's place markers. With chained arg() calls
    // the "%1" in the name would be replaced by the member count, so the name has to come through
    // untouched.
    group.ownerDisplayName = QStringLiteral("%1 %2");
    EXPECT_EQ(SharedViewModel::groupSubtitle(group), QStringLiteral("From: %1 %2 - 3 members - Disabled"));

    ShareInvite invite;
    invite.resourceType = QStringLiteral("device");
    // The permission was not assigned above, so "use_only" is the record's own default, and a
    // missing expiry is put into words as "Permanent".
    EXPECT_EQ(SharedViewModel::inviteSubtitle(invite), QStringLiteral("device - use_only - Permanent"));
    invite.expiresAt = local(2025, 3, 7, 9, 5);
    EXPECT_EQ(SharedViewModel::inviteSubtitle(invite), QStringLiteral("device - use_only - Expires 2025-03-07"));
    // Rejected and revoked share one colour, as both mean that the invite came to nothing; expired
    // has its own.
    const QStringList colors = {SharedViewModel::statusColor(QStringLiteral("pending")),
                                SharedViewModel::statusColor(QStringLiteral("accepted")),
                                SharedViewModel::statusColor(QStringLiteral("rejected")),
                                SharedViewModel::statusColor(QStringLiteral("revoked")),
                                SharedViewModel::statusColor(QStringLiteral("expired"))};
    EXPECT_EQ(colors, (QStringList{QStringLiteral("#FF9800"), QStringLiteral("#34C759"), QStringLiteral("#FF5252"),
                                   QStringLiteral("#FF5252"), QStringLiteral("#9E9E9E")}));
}

} // namespace
} // namespace tarnvale
