/*
 * Builds a relay node from one JSON object, with empty text as the fallback for the text fields
 * and 22 for the probe port.
 */
#include "core/models/system_relay_node.h"

namespace tarnvale {

SystemRelayNode SystemRelayNode::fromJson(const json::Json &json) {
    json::requireObject(json, "relay");
    SystemRelayNode n;
    n.id = json::textOr(json, "id", QString());
    n.name = json::textOr(json, "name", QString());
    n.region = json::textOr(json, "region", QString());
    n.publicIp = json::textOr(json, "public_ip", QString());
    n.probePort = json::integerOr(json, "probe_port", 22);
    // Both results are dropped: no field holds these ports.
    json::optionalNumber(json, "wg_port");
    json::optionalNumber(json, "wg_exit_port");
    return n;
}

} // namespace tarnvale
