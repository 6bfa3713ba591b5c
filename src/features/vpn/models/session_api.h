#pragma once

#include "core/json/reader.h"
#include "core/models/system_relay_node.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarnvale {

// How long a relay counts as unreachable, in the reports.
inline constexpr double unreachableRelayLatencyMs = 60000;

// One relay probe result, as uploaded and sent with a session request.
struct RelayLatencyReport {
    QString nodeId;
    double latencyMs = 0;
    bool reachable = false;

    [[nodiscard]] json::OrderedJson toJson() const;
    bool operator==(const RelayLatencyReport &) const = default;
};

// The body of a session request.
struct ConnectRequest {
    QString sourceDeviceId;
    QString targetType;
    QString targetId;
    QString mode;      // "peer" or "exit"
    QString routeMode; // requested route: "direct" or "hub"
    QList<RelayLatencyReport> relayLatencyReports;

    // Keys in the backend's order; the reports only when there are some.
    [[nodiscard]] json::OrderedJson toJson() const;
};

struct WGInterface {
    QString privateKeyRef;
    QStringList address;
    QStringList dns;

    static WGInterface fromJson(const json::Json &json);
    bool operator==(const WGInterface &) const = default;
};

struct WGPeer {
    QString publicKey;
    QString endpoint; // host:port
    QStringList allowedIps;
    qint64 persistentKeepalive = 25;

    static WGPeer fromJson(const json::Json &json);
    bool operator==(const WGPeer &) const = default;
};

// The session's WireGuard configuration; the backend never sends a private key.
struct WireGuardConfig {
    WGInterface interface;
    WGPeer peer;

    static WireGuardConfig fromJson(const json::Json &json);
    // The tunnel's configuration object.
    [[nodiscard]] json::OrderedJson toJson() const;
    bool operator==(const WireGuardConfig &) const = default;
};

// The backend's answer to a session request.
struct ConnectResponse {
    QString sessionId;
    QString resolvedDeviceId;
    std::optional<QString> resolvedDevicePublicIp;
    QString desiredRouteMode = QStringLiteral("hub");
    QString activeTransport = QStringLiteral("hub");
    QString trafficOwner = QStringLiteral("node");
    QString nextHop;
    QString clientCidr;
    WireGuardConfig wireguard;
    qint64 expiresIn = 300;
    std::optional<QString> selectedExitNodeId;

    static ConnectResponse fromJson(const json::Json &json);
    bool operator==(const ConnectResponse &) const = default;
};

} // namespace tarnvale
