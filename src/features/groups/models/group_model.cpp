/*
 * Turns backend JSON into group and member records, leniently: a missing text, flag or timestamp
 * gets a default. NodeGroup::fromJson reads the group's own fields and hands "members" to
 * parseMembers, which calls GroupMember::fromJson for each usable element. One `now` is passed
 * down the whole chain, so the timestamps missing from one reply are filled with the same instant.
 */
#include "features/groups/models/group_model.h"

namespace tarnvale {

namespace {

// A timestamp read leniently: absent, null or unreadable is `fallback`.
QDateTime timeOr(const json::Json &object, const char *key, const QDateTime &fallback) {
    const std::optional<QString> text = json::optionalText(object, key);
    if (!text) {
        return fallback;
    }
    const std::optional<QDateTime> parsed = json::parseIsoTime(*text);
    return parsed ? *parsed : fallback;
}

} // namespace

GroupMember GroupMember::fromJson(const json::Json &json, const QDateTime &now) {
    json::requireObject(json, "group member");
    GroupMember m;
    m.id = json::textOr(json, "id", QString());
    m.nodeGroupId = json::textOr(json, "node_group_id", QString());
    m.deviceId = json::textOr(json, "device_id", QString());
    m.deviceName = json::textOr(json, "device_name", QString());
    m.platform = json::textOr(json, "platform", QStringLiteral("unknown"));
    m.isOnline = json::boolOr(json, "is_online", false);
    m.isExitNodeCapable = json::boolOr(json, "is_exit_node_capable", false);
    m.addedByUserId = json::textOr(json, "added_by_user_id", QString());
    // createdAt takes part in operator==, so a member without a timestamp compares unequal between
    // two parses made with different `now` values.
    m.createdAt = timeOr(json, "created_at", now);
    return m;
}

namespace groups {

QList<GroupMember> parseMembers(const json::Json &value, const QDateTime &now) {
    json::Json decoded;
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        // Blank text such as "  " means no members and is settled before the JSON parser is tried.
        if (QString::fromStdString(text).trimmed().isEmpty()) {
            return {};
        }
        const std::optional<json::Json> parsed = json::parseUntrusted(text);
        if (!parsed) {
            return {};
        }
        decoded = *parsed;
    } else {
        decoded = value;
    }
    QList<GroupMember> members;
    if (!decoded.is_array()) {
        return members;
    }
    for (const json::Json &element : decoded) {
        // Checking the type here keeps one bad element from failing the list, since fromJson
        // requires an object: [1, {"id": "a"}] yields one member, "a", with platform "unknown".
        if (element.is_object()) {
            members.append(GroupMember::fromJson(element, now));
        }
    }
    return members;
}

} // namespace groups

NodeGroup NodeGroup::fromJson(const json::Json &json, const QDateTime &now) {
    json::requireObject(json, "node group");
    NodeGroup g;
    g.id = json::textOr(json, "id", QString());
    g.ownerUserId = json::textOr(json, "owner_user_id", QString());
    g.name = json::textOr(json, "name", QString());
    g.description = json::optionalText(json, "description");
    g.status = json::textOr(json, "status", QStringLiteral("active"));
    // An absent or null "members" leaves the default empty list, and parseMembers sorts out the
    // other shapes.
    if (const auto it = json.find("members"); it != json.end() && !it->is_null()) {
        g.members = groups::parseMembers(*it, now);
    }
    g.createdAt = timeOr(json, "created_at", now);
    g.updatedAt = timeOr(json, "updated_at", now);
    return g;
}

int NodeGroup::onlineCount() const {
    return static_cast<int>(std::count_if(members.begin(), members.end(), [](const GroupMember &m) { return m.isOnline; }));
}

} // namespace tarnvale
