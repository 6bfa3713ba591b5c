/*
 * Builds and converts the values that describe a VPN session and the connection the user asked
 * for. The state functions leave the object they are called on untouched and return a changed
 * copy, which the caller puts in place of the old one. A request travels to storage through toJson
 * and back through fromStored, which checks it again because stored data may be incomplete.
 */
#include "features/vpn/providers/connection_state.h"

namespace tarnvale {

QString connectionStatusText(VpnConnectionStatus status) {
    switch (status) {
    case VpnConnectionStatus::disconnected:
        return QStringLiteral("VpnConnectionStatus.disconnected");
    case VpnConnectionStatus::connecting:
        return QStringLiteral("VpnConnectionStatus.connecting");
    case VpnConnectionStatus::connected:
        return QStringLiteral("VpnConnectionStatus.connected");
    case VpnConnectionStatus::disconnecting:
        return QStringLiteral("VpnConnectionStatus.disconnecting");
    }
    // Reached only by a value outside the four enumerators; the result is then a null string.
    return {};
}

VpnConnectionState VpnConnectionState::withStatus(VpnConnectionStatus next) const {
    VpnConnectionState copy = *this;
    copy.status = next;
    // An error does not survive a status change, so withError has to come after withStatus when
    // both are wanted.
    copy.error.reset();
    return copy;
}

VpnConnectionState VpnConnectionState::withError(std::optional<QString> message) const {
    VpnConnectionState copy = *this;
    copy.error = std::move(message);
    return copy;
}

VpnConnectionState VpnConnectionState::disconnected(std::optional<QString> message) const {
    // Starting from a default state clears the session and its counters; only what is copied below
    // survives.
    VpnConnectionState next;
    next.error = std::move(message);
    next.monthlyDownloadBytes = monthlyDownloadBytes;
    next.monthlyUploadBytes = monthlyUploadBytes;
    return next;
}

json::Json ConnectionRequest::toJson() const {
    return json::Json{{"source_device_id", sourceDeviceId.toStdString()},
                      {"target_type", targetType.toStdString()},
                      {"target_id", targetId.toStdString()},
                      {"mode", mode.toStdString()},
                      {"route_mode", routeMode.toStdString()}};
}

std::optional<ConnectionRequest> ConnectionRequest::fromStored(const json::Json &json) {
    if (!json.is_object()) {
        return std::nullopt;
    }
    // A missing key and a JSON null both become an empty string, so the check below treats them
    // alike.
    const auto text = [&json](const char *key) {
        const auto it = json.find(key);
        return it == json.end() || it->is_null() ? QString() : json::textForm(*it);
    };
    // Filled by position in the order the fields are declared; all five are QString, so a swapped
    // pair would still compile.
    ConnectionRequest r{text("source_device_id"), text("target_type"), text("target_id"), text("mode"), text("route_mode")};
    if (r.sourceDeviceId.isEmpty() || r.targetType.isEmpty() || r.targetId.isEmpty() || r.mode.isEmpty()) {
        return std::nullopt;
    }
    // A request stored without a route mode stays usable: with the other four fields set, it comes
    // back with "auto".
    if (r.routeMode.isEmpty()) {
        r.routeMode = QStringLiteral("auto");
    }
    return r;
}

} // namespace tarnvale
