#pragma once

#include "core/json/reader.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace tarnvale {

// One device in a node group.
struct GroupMember {
    QString id;
    QString nodeGroupId;
    QString deviceId;
    QString deviceName;
    QString platform = QStringLiteral("unknown");
    bool isOnline = false;
    bool isExitNodeCapable = false;
    QString addedByUserId;
    QDateTime createdAt;

    static GroupMember fromJson(const json::Json &json, const QDateTime &now = QDateTime::currentDateTime());
    bool operator==(const GroupMember &) const = default;
};

// A named set of the account's devices.
struct NodeGroup {
    QString id;
    QString ownerUserId;
    QString name;
    std::optional<QString> description;
    QString status = QStringLiteral("active");
    QList<GroupMember> members;
    QDateTime createdAt;
    QDateTime updatedAt;

    static NodeGroup fromJson(const json::Json &json, const QDateTime &now = QDateTime::currentDateTime());
    [[nodiscard]] int onlineCount() const;
    bool operator==(const NodeGroup &) const = default;
};

namespace groups {
// The members of a group: an array of member objects, or a text holding one in JSON; anything
// else (or a text that does not decode) is no members, and elements that are not objects are
// skipped.
QList<GroupMember> parseMembers(const json::Json &value, const QDateTime &now = QDateTime::currentDateTime());
} // namespace groups

} // namespace tarnvale
