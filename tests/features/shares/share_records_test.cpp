// Share and invite records: strict types, defaults, lenient times (the invite's creation time
// strict), and the expiry presets.
#include "features/shares/models/share_model.h"

#include <gtest/gtest.h>

namespace tarnvale {
namespace {

json::Json parse(const char *text) { return json::Json::parse(text); }

TEST(ShareRecords, InvitesReadWithTheirDefaultsAndAStrictCreationTime) {
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000);
    const ShareInvite bare = ShareInvite::fromJson(parse(R"({"id":"inv1"})"), now);
    EXPECT_EQ(bare.permission, QStringLiteral("use_only"));
    EXPECT_EQ(bare.status, QStringLiteral("pending"));
    EXPECT_EQ(bare.recipientHandle, std::nullopt);
    EXPECT_EQ(bare.expiresAt, std::nullopt);
    EXPECT_EQ(bare.createdAt, now);

    const ShareInvite full = ShareInvite::fromJson(
        parse(R"({"id":"inv2","sender_user_id":"u1","recipient_user_id":null,"recipient_handle":"maya",
                 "resource_type":"device","resource_id":"d1","status":"accepted","share_id":"sh1",
                 "message":"for the trip","expires_at":"not a date","created_at":"2026-03-01T10:00:00Z"})"),
        now);
    EXPECT_EQ(full.recipientHandle, QStringLiteral("maya"));
    EXPECT_EQ(full.shareId, QStringLiteral("sh1"));
    EXPECT_EQ(full.expiresAt, std::nullopt) << "an unreadable expiry is none";
    EXPECT_EQ(full.createdAt, QDateTime(QDate(2026, 3, 1), QTime(10, 0), Qt::UTC));

    for (const char *bad : {R"({})", R"({"id":5})", R"({"id":"i","created_at":"yesterday"})",
                            R"({"id":"i","status":1})", R"({"id":"i","message":true})", "[]"}) {
        EXPECT_THROW(ShareInvite::fromJson(parse(bad), now), json::FormatError) << bad;
    }
}

TEST(ShareRecords, AvailableSharesAndTheirSummaries) {
    const AvailableSharesResponse empty = AvailableSharesResponse::fromJson(parse("{}"));
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.planShareLimit, 0);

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

    for (const char *bad : {R"({"devices":[{"share_id":"s","device_id":"d"}]})",
                            R"({"devices":[{"share_id":"s","device_id":"d","device_name":"n","is_online":"yes"}]})",
                            R"({"node_groups":[{"share_id":"s","node_group_id":"g"}]})", R"({"devices":{}})",
                            R"({"enabled_count":"1"})", R"({"over_limit":1})"}) {
        EXPECT_THROW(AvailableSharesResponse::fromJson(parse(bad)), json::FormatError) << bad;
    }
}

TEST(ShareRecords, ExpiryPresetsInOrder) {
    QStringList labels;
    for (const ShareExpiryPreset preset : shares::expiryPresets()) {
        labels.append(shares::presetLabel(preset));
    }
    EXPECT_EQ(labels, (QStringList{QStringLiteral("24 hours"), QStringLiteral("7 days"), QStringLiteral("2 weeks"),
                                   QStringLiteral("Permanent"), QStringLiteral("Custom date")}));
}

} // namespace
} // namespace tarnvale
