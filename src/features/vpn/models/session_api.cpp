/*
 * Converts session requests and answers between the app's structs and the backend's JSON. Requests
 * are written with ordered keys; answers are read from the outside in, with required fields told
 * apart from those that have a default. The WireGuard part travels both ways: it is parsed out of
 * the answer and later written again as the configuration for the tunnel.
 */
#include "features/vpn/models/session_api.h"

namespace tarnvale {

namespace {
json::OrderedJson textArray(const QStringList &values) {
    // Started as an explicit array, because a default-constructed value is null and an empty list
    // would then be written as null instead of [].
    json::OrderedJson array = json::OrderedJson::array();
    for (const QString &value : values) {
        array.push_back(value.toStdString());
    }
    return array;
}

const json::Json &requiredObject(const json::Json &object, const char *key) {
    const json::Json *value = json::find(object, key);
    if (!value) {
        throw json::FormatError(key, "missing value");
    }
    return json::requireObject(*value, key);
}

QStringList requiredTextList(const json::Json &object, const char *key) {
    // textList() also reads lists that may be absent, such as dns, so a required list needs its
    // own check for the key first.
    if (!json::find(object, key)) {
        throw json::FormatError(key, "missing value");
    }
    return json::textList(object, key);
}
} // namespace

json::OrderedJson RelayLatencyReport::toJson() const {
    return json::OrderedJson{{"node_id", nodeId.toStdString()}, {"latency_ms", latencyMs}, {"reachable", reachable}};
}

json::OrderedJson ConnectRequest::toJson() const {
    // use_relay follows from the route mode: "direct" gives false, and any other text, "hub"
    // included, gives true.
    json::OrderedJson body{{"source_device_id", sourceDeviceId.toStdString()},
                           {"target_type", targetType.toStdString()},
                           {"target_id", targetId.toStdString()},
                           {"mode", mode.toStdString()},
                           {"route_mode", routeMode.toStdString()},
                           {"use_relay", routeMode != QStringLiteral("direct")}};
    if (!relayLatencyReports.isEmpty()) {
        json::OrderedJson reports = json::OrderedJson::array();
        for (const RelayLatencyReport &report : relayLatencyReports) {
            reports.push_back(report.toJson());
        }
        body["relay_latency_reports"] = reports;
    }
    return body;
}

WGInterface WGInterface::fromJson(const json::Json &json) {
    json::requireObject(json, "interface");
    WGInterface i;
    // May stay empty here: bringTunnelUp() sets the reference itself before the configuration goes
    // to the tunnel.
    i.privateKeyRef = json::textOr(json, "private_key_ref", QString());
    i.address = json::textList(json, "address");
    i.dns = json::textList(json, "dns");
    return i;
}

WGPeer WGPeer::fromJson(const json::Json &json) {
    json::requireObject(json, "peer");
    WGPeer p;
    p.publicKey = json::requiredText(json, "public_key");
    p.endpoint = json::requiredText(json, "endpoint");
    p.allowedIps = requiredTextList(json, "allowed_ips");
    // A peer without the field gets the same 25 as a default-constructed WGPeer.
    p.persistentKeepalive = json::integerOr(json, "persistent_keepalive", 25);
    return p;
}

WireGuardConfig WireGuardConfig::fromJson(const json::Json &json) {
    json::requireObject(json, "wireguard");
    return WireGuardConfig{WGInterface::fromJson(requiredObject(json, "interface")),
                           WGPeer::fromJson(requiredObject(json, "peer"))};
}

json::OrderedJson WireGuardConfig::toJson() const {
    // The JSON library turns a braced list of pairs that start with a text into an object.
    // textArray() hands over finished arrays, so a list of two addresses is not mistaken for such
    // a pair.
    return json::OrderedJson{{"interface",
                              {{"private_key_ref", interface.privateKeyRef.toStdString()},
                               {"address", textArray(interface.address)},
                               {"dns", textArray(interface.dns)}}},
                             {"peer",
                              {{"public_key", peer.publicKey.toStdString()},
                               {"endpoint", peer.endpoint.toStdString()},
                               {"allowed_ips", textArray(peer.allowedIps)},
                               {"persistent_keepalive", peer.persistentKeepalive}}}};
}

ConnectResponse ConnectResponse::fromJson(const json::Json &json) {
    json::requireObject(json, "session");
    ConnectResponse r;
    // Both ids are required because the rest of the connection depends on them: ending the session
    // needs the first, the network path report names both.
    r.sessionId = json::requiredText(json, "session_id");
    r.resolvedDeviceId = json::requiredText(json, "resolved_device_id");
    r.resolvedDevicePublicIp = json::optionalText(json, "resolved_device_public_ip");
    r.desiredRouteMode = json::textOr(json, "desired_route_mode", QStringLiteral("hub"));
    // An answer that does not name its transport counts as "hub", so a connect that insists on the
    // direct route rejects it and ends the session.
    r.activeTransport = json::textOr(json, "active_transport", QStringLiteral("hub"));
    r.trafficOwner = json::textOr(json, "traffic_owner", QStringLiteral("node"));
    r.nextHop = json::textOr(json, "next_hop", QString());
    r.clientCidr = json::textOr(json, "client_cidr", QString());
    r.wireguard = WireGuardConfig::fromJson(requiredObject(json, "wireguard"));
    r.expiresIn = json::integerOr(json, "expires_in", 300);
    r.selectedExitNodeId = json::optionalText(json, "selected_exit_node_id");
    return r;
}

} // namespace tarnvale
