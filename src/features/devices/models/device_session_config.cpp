/*
 * Reads the session configuration of a device into an interface and a list of peers.
 * DeviceSessionConfigResponse::fromJson() is the entry point and hands the nested records to the
 * other two parsers. Several fields are parsed and their results dropped, so that a malformed one
 * is refused although its value is not kept.
 */
#include "features/devices/models/device_session_config.h"

namespace tarnvale {

namespace {
// Read only to refuse a malformed record; the runtime does not use these.
void checkUnusedInterfaceFields(const json::Json &json) {
    // The return values are dropped on purpose; the calls matter only for the exception a wrong
    // type raises.
    json::textOr(json, "private_key_ref", QString());
    json::optionalInteger(json, "exit_listen_port");
    json::optionalText(json, "relay_tunnel_address");
}

// A missing list is accepted. A present one has to be an array of objects, but what the objects
// contain is not looked at.
void checkDnsEntries(const json::Json &json) {
    const json::Json *entries = json::find(json, "dns_entries");
    if (!entries) {
        return;
    }
    if (!entries->is_array()) {
        throw json::FormatError("dns_entries", "expected a list");
    }
    for (const auto &entry : *entries) {
        json::requireObject(entry, "dns_entries");
    }
}
} // namespace

NodeWGInterface NodeWGInterface::fromJson(const json::Json &json) {
    json::requireObject(json, "interface");
    NodeWGInterface i;
    i.address = json::textList(json, "address");
    // The fallback repeats the default in the struct; change both together.
    i.listenPort = json::integerOr(json, "listen_port", 51820);
    i.relayEndpoint = json::optionalText(json, "relay_endpoint");
    i.relayPublicKey = json::optionalText(json, "relay_public_key");
    checkUnusedInterfaceFields(json);
    return i;
}

DeviceWGPeer DeviceWGPeer::fromJson(const json::Json &json) {
    json::requireObject(json, "peer");
    DeviceWGPeer p;
    p.publicKey = json::textOr(json, "public_key", QString());
    p.allowedIps = json::textList(json, "allowed_ips");
    p.persistentKeepalive = json::integerOr(json, "persistent_keepalive", 25);
    p.mode = json::textOr(json, "mode", QStringLiteral("peer"));
    for (const char *key : {"session_id", "source_device_id", "source_device_name", "active_transport", "traffic_owner"}) {
        json::optionalText(json, key);
    }
    checkDnsEntries(json);
    return p;
}

DeviceSessionConfigResponse DeviceSessionConfigResponse::fromJson(const json::Json &json) {
    json::requireObject(json, "session config");
    const json::Json *interface = json::find(json, "interface");
    // The interface is the one part that has to be present, so its absence is reported under its
    // own name.
    if (!interface) {
        throw json::FormatError("interface", "missing value");
    }
    DeviceSessionConfigResponse c;
    c.interface = NodeWGInterface::fromJson(*interface);
    c.peers = json::recordList<DeviceWGPeer>(json, "peers");
    // These two lists go through the same peer parser as "peers", so a bad entry in them fails the
    // whole configuration too.
    json::recordList<DeviceWGPeer>(json, "node_peers");
    json::recordList<DeviceWGPeer>(json, "helper_peers");
    json::optionalText(json, "device_id");
    for (const char *key : {"node_interface", "helper_interface"}) {
        // Only an object is checked here; a missing key, null or another type is passed over
        // without an error.
        if (const json::Json *other = json::find(json, key); other && other->is_object()) {
            NodeWGInterface::fromJson(*other);
        }
    }
    return c;
}

} // namespace tarnvale
