/*
 * Builds the node records from the backend's JSON from the outside in: the answer reads its three
 * lists, a group reads its own, and each node is checked for its two required texts.
 */
#include "features/vpn/models/available_node.h"

namespace tarnvale {

AvailableNode AvailableNode::fromJson(const json::Json &json) {
    json::requireObject(json, "node");
    AvailableNode n;
    n.deviceId = json::requiredText(json, "device_id");
    n.deviceName = json::requiredText(json, "device_name");
    // A missing platform or key gets the struct's own default, while the std::optional fields stay
    // unset, so callers can tell an absent address from a text.
    n.platform = json::textOr(json, "platform", QStringLiteral("unknown"));
    n.publicKey = json::textOr(json, "public_key", QString());
    n.publicIpv4 = json::optionalText(json, "public_ipv4");
    n.isOnline = json::boolOr(json, "is_online", false);
    n.isExitNodeCapable = json::boolOr(json, "is_exit_node_capable", false);
    n.ownerDisplayName = json::optionalText(json, "owner_display_name");
    n.meshIpv4 = json::optionalText(json, "mesh_ipv4");
    return n;
}

GroupNodes GroupNodes::fromJson(const json::Json &json) {
    json::requireObject(json, "group");
    return GroupNodes{json::requiredText(json, "group_id"), json::requiredText(json, "group_name"),
                      json::recordList<AvailableNode>(json, "nodes")};
}

AvailableNodesResponse AvailableNodesResponse::fromJson(const json::Json &json) {
    json::requireObject(json, "available nodes");
    // The values follow the member order owned, groups, shared; swapping the two node lists would
    // still compile.
    return AvailableNodesResponse{json::recordList<AvailableNode>(json, "owned"), json::recordList<GroupNodes>(json, "groups"),
                                  json::recordList<AvailableNode>(json, "shared")};
}

} // namespace tarnvale
