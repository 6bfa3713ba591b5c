/*
 * Builds the share records from backend JSON and supplies the presets offered for an expiry. Each
 * fromJson first insists on an object, then reads identifying fields with the required readers and
 * gives the other fields a fallback or leaves them unset. The nested lists of
 * AvailableSharesResponse are made of the two summary types parsed here.
 */
#include "features/shares/models/share_model.h"

namespace tarnvale {

namespace {

// A lenient timestamp: absent, null or unreadable is none.
std::optional<QDateTime> lenientTime(const json::Json &object, const char *key) {
    // Both steps can end in none, so callers cannot tell a missing time from one that did not
    // parse.
    const std::optional<QString> text = json::optionalText(object, key);
    return text ? json::parseIsoTime(*text) : std::nullopt;
}

} // namespace

// `now` is used only as the creation time of an invite whose reply has no created_at.
ShareInvite ShareInvite::fromJson(const json::Json &json, const QDateTime &now) {
    json::requireObject(json, "share invite");
    ShareInvite i;
    i.id = json::requiredText(json, "id");
    i.senderUserId = json::textOr(json, "sender_user_id", QString());
    i.recipientUserId = json::optionalText(json, "recipient_user_id");
    i.recipientHandle = json::optionalText(json, "recipient_handle");
    i.resourceType = json::textOr(json, "resource_type", QString());
    i.resourceId = json::textOr(json, "resource_id", QString());
    // This fallback and the one for status repeat the member initialisers in the struct, which
    // these assignments overwrite; change both places together.
    i.permission = json::textOr(json, "permission", QStringLiteral("use_only"));
    i.status = json::textOr(json, "status", QStringLiteral("pending"));
    i.shareId = json::optionalText(json, "share_id");
    i.message = json::optionalText(json, "message");
    i.expiresAt = lenientTime(json, "expires_at");
    // The creation time is read strictly: a malformed one makes the invite unreadable.
    i.createdAt = json::optionalTime(json, "created_at").value_or(now);
    return i;
}

SharedDeviceSummary SharedDeviceSummary::fromJson(const json::Json &json) {
    json::requireObject(json, "shared device");
    SharedDeviceSummary d;
    d.shareId = json::requiredText(json, "share_id");
    d.deviceId = json::requiredText(json, "device_id");
    d.deviceName = json::requiredText(json, "device_name");
    d.ownerDisplayName = json::textOr(json, "owner_display_name", QString());
    d.isOnline = json::boolOr(json, "is_online", false);
    d.isExitNodeCapable = json::boolOr(json, "is_exit_node_capable", false);
    // isDisabled() looks only at whether this is set, so null or absent means the share is not
    // disabled.
    d.disabledAt = lenientTime(json, "disabled_at");
    d.canEnable = json::boolOr(json, "can_enable", false);
    d.expiresAt = lenientTime(json, "expires_at");
    return d;
}

SharedNodeGroupSummary SharedNodeGroupSummary::fromJson(const json::Json &json) {
    json::requireObject(json, "shared node group");
    SharedNodeGroupSummary g;
    g.shareId = json::requiredText(json, "share_id");
    g.nodeGroupId = json::requiredText(json, "node_group_id");
    g.nodeGroupName = json::requiredText(json, "node_group_name");
    g.ownerDisplayName = json::textOr(json, "owner_display_name", QString());
    g.memberCount = json::integerOr(json, "member_count", 0);
    g.disabledAt = lenientTime(json, "disabled_at");
    g.canEnable = json::boolOr(json, "can_enable", false);
    g.expiresAt = lenientTime(json, "expires_at");
    return g;
}

AvailableSharesResponse AvailableSharesResponse::fromJson(const json::Json &json) {
    json::requireObject(json, "available shares");
    AvailableSharesResponse r;
    r.devices = json::recordList<SharedDeviceSummary>(json, "devices");
    r.nodeGroups = json::recordList<SharedNodeGroupSummary>(json, "node_groups");
    r.enabledCount = json::integerOr(json, "enabled_count", 0);
    // A missing limit becomes 0, which is a real limit; only a negative number means unlimited.
    r.planShareLimit = json::integerOr(json, "plan_share_limit", 0);
    // Taken as the backend states it, not worked out from enabledCount and planShareLimit.
    r.overLimit = json::boolOr(json, "over_limit", false);
    return r;
}

namespace shares {

// The order must match the declaration order of the enum. The sheet model reports its selection as
// the enum's integer value but resolves a picked index through this list: index 2 has to be
// twoWeeks in both, or the sheet would show a different preset from the one chosen.
QList<ShareExpiryPreset> expiryPresets() {
    return {ShareExpiryPreset::oneDay, ShareExpiryPreset::sevenDays, ShareExpiryPreset::twoWeeks,
            ShareExpiryPreset::permanent, ShareExpiryPreset::custom};
}

QString presetLabel(ShareExpiryPreset preset) {
    switch (preset) {
    case ShareExpiryPreset::oneDay:
        return QStringLiteral("24 hours");
    case ShareExpiryPreset::sevenDays:
        return QStringLiteral("7 days");
    case ShareExpiryPreset::twoWeeks:
        return QStringLiteral("2 weeks");
    case ShareExpiryPreset::permanent:
        return QStringLiteral("Permanent");
    case ShareExpiryPreset::custom:
        return QStringLiteral("Custom date");
    }
    // Reached only with a value outside the enum. Leaving out a default case lets compilers warn
    // when a new preset has no label.
    return {};
}

} // namespace shares

} // namespace tarnvale
