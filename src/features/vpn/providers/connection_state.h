#pragma once

#include "features/vpn/models/session_api.h"

#include <QString>

#include <optional>

namespace tarnvale {

enum class VpnConnectionStatus { disconnected, connecting, connected, disconnecting };

// "VpnConnectionStatus.<name>".
QString connectionStatusText(VpnConnectionStatus status);

// The user's VPN session as the screens see it; replaced wholesale on each change.
struct VpnConnectionState {
    VpnConnectionStatus status = VpnConnectionStatus::disconnected;
    std::optional<ConnectResponse> session;
    std::optional<QString> error; // shown once, then cleared
    qint64 sessionDownloadBytes = 0;
    qint64 sessionUploadBytes = 0;
    qint64 monthlyDownloadBytes = 0;
    qint64 monthlyUploadBytes = 0;

    // Another status, every other field kept and the error cleared.
    [[nodiscard]] VpnConnectionState withStatus(VpnConnectionStatus next) const;
    // The same state with `error` (or none).
    [[nodiscard]] VpnConnectionState withError(std::optional<QString> message) const;
    // Disconnected, no session, session counters zero, monthly counters kept.
    [[nodiscard]] VpnConnectionState disconnected(std::optional<QString> message = std::nullopt) const;

    bool operator==(const VpnConnectionState &) const = default;
};

// The connection the user wants kept up, as stored.
struct ConnectionRequest {
    QString sourceDeviceId;
    QString targetType;
    QString targetId;
    QString mode;
    QString routeMode = QStringLiteral("auto");

    [[nodiscard]] json::Json toJson() const;
    // None unless the four ids and the mode are present and not empty; route mode defaults to "auto".
    static std::optional<ConnectionRequest> fromStored(const json::Json &json);
    bool operator==(const ConnectionRequest &) const = default;
};

} // namespace tarnvale
