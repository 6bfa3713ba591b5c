/*
 * Converts device records between JSON and the typed structs, and builds the body of a heartbeat.
 * Reading is lenient for most fields, which fall back to a default or to none, and strict for
 * those a record cannot do without. Lists are read through the single-record parser, so its rules
 * hold for each element. Writing uses one fixed key order and a single spelling of each key, while
 * reading a device accepts two spellings for many of them.
 */
#include "features/devices/models/device.h"

namespace tarnvale {

namespace {
// Converting to UTC first makes the text independent of the time's own offset: 12:00 at +02:00 is
// written as 10:00:00.000Z.
std::string isoText(const QDateTime &time) { return time.toUTC().toString(Qt::ISODateWithMs).toStdString(); }
} // namespace

// The id and both times are required, so a record without one of them is refused. The other fields
// have a fallback, which matches the default in the struct.
Device Device::fromJson(const json::Json &json) {
    json::requireObject(json, "device");
    Device d;
    d.id = json::requiredText(json, "id");
    // Both the snake_case and the camelCase key are accepted here and below; toJson() writes only
    // the snake_case one. A new field with a two-word name should follow the same pattern on both
    // sides.
    d.deviceName = json::textOr(json, {"device_name", "deviceName"}, QString());
    d.platform = json::textOr(json, "platform", QStringLiteral("unknown"));
    d.platformVersion = json::optionalText(json, {"platform_version", "platformVersion"});
    d.appVersion = json::optionalText(json, {"app_version", "appVersion"});
    d.publicKey = json::textOr(json, {"public_key", "publicKey"}, QString());
    d.exitHelperPublicKey = json::optionalText(json, {"exit_helper_public_key", "exitHelperPublicKey"});
    d.publicIpv4 = json::optionalText(json, {"public_ipv4", "publicIpv4"});
    d.publicIpv6 = json::optionalText(json, {"public_ipv6", "publicIpv6"});
    d.localIpv4 = json::optionalText(json, {"local_ipv4", "localIpv4"});
    d.status = json::textOr(json, "status", QStringLiteral("active"));
    d.isNodeApproved = json::boolOr(json, {"is_node_approved", "isNodeApproved"}, false);
    d.isExitNodeCapable = json::boolOr(json, {"is_exit_node_capable", "isExitNodeCapable"}, false);
    d.preferLocalExitBreakout = json::boolOr(json, {"prefer_local_exit_breakout", "preferLocalExitBreakout"}, false);
    d.isSharingAllowed = json::boolOr(json, {"is_sharing_allowed", "isSharingAllowed"}, false);
    d.bridgeEnabled = json::boolOr(json, {"bridge_enabled", "bridgeEnabled"}, false);
    d.isOnline = json::boolOr(json, {"is_online", "isOnline"}, false);
    d.createdAt = json::requiredTime(json, {"created_at", "createdAt"});
    d.updatedAt = json::requiredTime(json, {"updated_at", "updatedAt"});
    d.meshIpv4 = json::optionalText(json, {"mesh_ipv4", "meshIpv4"});
    return d;
}

json::OrderedJson Device::toJson() const {
    // The optional texts in this list keep their key even when unset. Only the mesh address, added
    // further down, is left out altogether.
    json::OrderedJson written{{"id", id.toStdString()},
                             {"device_name", deviceName.toStdString()},
                             {"platform", platform.toStdString()},
                             {"platform_version", json::textOrNull(platformVersion)},
                             {"app_version", json::textOrNull(appVersion)},
                             {"public_key", publicKey.toStdString()},
                             {"exit_helper_public_key", json::textOrNull(exitHelperPublicKey)},
                             {"public_ipv4", json::textOrNull(publicIpv4)},
                             {"public_ipv6", json::textOrNull(publicIpv6)},
                             {"local_ipv4", json::textOrNull(localIpv4)},
                             {"status", status.toStdString()},
                             {"is_node_approved", isNodeApproved},
                             {"is_exit_node_capable", isExitNodeCapable},
                             {"prefer_local_exit_breakout", preferLocalExitBreakout},
                             {"is_sharing_allowed", isSharingAllowed},
                             {"bridge_enabled", bridgeEnabled},
                             {"is_online", isOnline},
                             {"created_at", isoText(createdAt)},
                             {"updated_at", isoText(updatedAt)}};
    // Only when known, so a record without one is written as before.
    if (meshIpv4) {
        written["mesh_ipv4"] = meshIpv4->toStdString();
    }
    return written;
}

// Each field of the change is an optional inside an optional. The outer one says whether to touch
// the address and the inner one is the new value, possibly none.
Device Device::copyWith(const DeviceAddressChange &change) const {
    Device copy = *this;
    if (change.localIpv4) {
        // One dereference removes only the outer layer. With localIpv4 given as none, the copy
        // ends up with no local address; with localIpv4 left out, this line is not reached and the
        // old address stays.
        copy.localIpv4 = *change.localIpv4;
    }
    if (change.publicIpv4) {
        copy.publicIpv4 = *change.publicIpv4;
    }
    if (change.publicIpv6) {
        copy.publicIpv6 = *change.publicIpv6;
    }
    return copy;
}

// No single field is required here, so an empty object reads as a "peer" connection over "hub"
// with zero duration and zero bytes.
DeviceActiveConnection DeviceActiveConnection::fromJson(const json::Json &json) {
    json::requireObject(json, "active connection");
    DeviceActiveConnection c;
    c.userEmail = json::textOr(json, "user_email", QString());
    c.userDisplayName = json::textOr(json, "user_display_name", QString());
    c.sourceDeviceName = json::textOr(json, "source_device_name", QString());
    c.mode = json::textOr(json, "mode", QStringLiteral("peer"));
    c.activeTransport = json::textOr(json, "active_transport", QStringLiteral("hub"));
    c.durationSeconds = json::integerOr(json, "duration_seconds", 0);
    c.totalBytes = json::integerOr(json, "total_bytes", 0);
    // Carried by the server and unused here; still text or null, the times read leniently.
    for (const char *key : {"session_id", "traffic_owner", "started_at", "last_handshake_at"}) {
        (void)json::optionalText(json, key);
    }
    return c;
}

// Null gives an empty list, but another value that is not an array throws. One element refused by
// Device::fromJson() fails the whole list; no partial result is returned.
QList<Device> devicesFromJson(const json::Json &json) {
    QList<Device> devices;
    if (json.is_null()) {
        return devices;
    }
    if (!json.is_array()) {
        throw json::FormatError("devices", "expected a list");
    }
    devices.reserve(qsizetype(json.size()));
    for (const auto &element : json) {
        devices.append(Device::fromJson(element));
    }
    return devices;
}

QString registeredDeviceIdFromJson(const json::Json &json) {
    // An answer that is not an object counts as having no id and does not throw, so the caller has
    // to check for an empty text.
    if (!json.is_object()) {
        return {};
    }
    const auto it = json.find("device_id");
    if (it == json.end() || it->is_null()) {
        return {};
    }
    return json::textForm(*it);
}

std::optional<json::OrderedJson> heartbeatBody(const std::optional<QString> &localIpv4, const std::optional<QString> &publicIpv6) {
    // With neither address there is no body at all, which lets a caller tell "nothing to report"
    // from an empty object.
    if (!localIpv4 && !publicIpv6) {
        return std::nullopt;
    }
    json::OrderedJson body = json::OrderedJson::object();
    if (localIpv4) {
        body["local_ipv4"] = localIpv4->toStdString();
    }
    if (publicIpv6) {
        body["public_ipv6"] = publicIpv6->toStdString();
    }
    return body;
}

} // namespace tarnvale
