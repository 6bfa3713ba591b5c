#pragma once

#include "core/json/reader.h"

#include <QList>
#include <QString>

#include <optional>

namespace tarnvale {

// A device the user can connect to: owned, shared with them, or in one of their groups.
struct AvailableNode {
    QString deviceId;
    QString deviceName;
    QString platform = QStringLiteral("unknown");
    QString publicKey;
    std::optional<QString> publicIpv4;
    bool isOnline = false;
    bool isExitNodeCapable = false;
    std::optional<QString> ownerDisplayName;
    std::optional<QString> meshIpv4; // its address inside the mesh

    static AvailableNode fromJson(const json::Json &json);
    bool operator==(const AvailableNode &) const = default;
};

struct GroupNodes {
    QString groupId;
    QString groupName;
    QList<AvailableNode> nodes;

    static GroupNodes fromJson(const json::Json &json);
    bool operator==(const GroupNodes &) const = default;
};

// GET /nodes/available; a wrong type anywhere fails the whole answer.
struct AvailableNodesResponse {
    QList<AvailableNode> owned;
    QList<GroupNodes> groups;
    QList<AvailableNode> shared;

    static AvailableNodesResponse fromJson(const json::Json &json);
    bool operator==(const AvailableNodesResponse &) const = default;
};

} // namespace tarnvale
