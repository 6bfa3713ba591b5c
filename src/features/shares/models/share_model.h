#pragma once

#include "core/json/reader.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace tarnvale {

// One invite, as its sender (outgoing) or its recipient (incoming) sees it.
struct ShareInvite {
    QString id;
    QString senderUserId;
    std::optional<QString> recipientUserId;
    std::optional<QString> recipientHandle; // the user name as the sender typed it
    QString resourceType;
    QString resourceId;
    QString permission = QStringLiteral("use_only");
    QString status = QStringLiteral("pending"); // "pending", "accepted", "rejected", "revoked"
    std::optional<QString> shareId;
    std::optional<QString> message;
    std::optional<QDateTime> expiresAt; // none: no expiry
    QDateTime createdAt;

    static ShareInvite fromJson(const json::Json &json, const QDateTime &now = QDateTime::currentDateTime());
    bool operator==(const ShareInvite &) const = default;
};

// A device shared with the user.
struct SharedDeviceSummary {
    QString shareId;
    QString deviceId;
    QString deviceName;
    QString ownerDisplayName;
    bool isOnline = false;
    bool isExitNodeCapable = false;
    std::optional<QDateTime> disabledAt; // set: the recipient disabled this share
    bool canEnable = false;
    std::optional<QDateTime> expiresAt;

    static SharedDeviceSummary fromJson(const json::Json &json);
    [[nodiscard]] bool isDisabled() const { return disabledAt.has_value(); }
    bool operator==(const SharedDeviceSummary &) const = default;
};

// A device group shared with the user.
struct SharedNodeGroupSummary {
    QString shareId;
    QString nodeGroupId;
    QString nodeGroupName;
    QString ownerDisplayName;
    qint64 memberCount = 0;
    std::optional<QDateTime> disabledAt;
    bool canEnable = false;
    std::optional<QDateTime> expiresAt;

    static SharedNodeGroupSummary fromJson(const json::Json &json);
    [[nodiscard]] bool isDisabled() const { return disabledAt.has_value(); }
    bool operator==(const SharedNodeGroupSummary &) const = default;
};

// What has been shared with the user, and the plan's limit on enabled shares.
struct AvailableSharesResponse {
    QList<SharedDeviceSummary> devices;
    QList<SharedNodeGroupSummary> nodeGroups;
    qint64 enabledCount = 0;
    qint64 planShareLimit = 0; // negative: unlimited
    bool overLimit = false;

    static AvailableSharesResponse fromJson(const json::Json &json);
    [[nodiscard]] bool isEmpty() const { return devices.isEmpty() && nodeGroups.isEmpty(); }
    bool operator==(const AvailableSharesResponse &) const = default;
};

// How long a shared device stays usable, as offered when inviting.
enum class ShareExpiryPreset { oneDay, sevenDays, twoWeeks, permanent, custom };

namespace shares {
// The presets in the order they are offered.
QList<ShareExpiryPreset> expiryPresets();
QString presetLabel(ShareExpiryPreset preset);
} // namespace shares

} // namespace tarnvale
