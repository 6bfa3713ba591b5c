#pragma once

#include "core/json/reader.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarnvale {

// This machine's WireGuard interface as a node.
struct NodeWGInterface {
    QStringList address;
    qint64 listenPort = 51820;
    std::optional<QString> relayEndpoint; // host:port of the relay hub
    std::optional<QString> relayPublicKey;

    [[nodiscard]] bool hasRelay() const {
        return relayEndpoint && !relayEndpoint->isEmpty() && relayPublicKey && !relayPublicKey->isEmpty();
    }
    static NodeWGInterface fromJson(const json::Json &json);
    bool operator==(const NodeWGInterface &) const = default;
};

// One peer allowed to reach this node; mode "exit" uses this node as its way out.
struct DeviceWGPeer {
    QString publicKey;
    QStringList allowedIps;
    qint64 persistentKeepalive = 25;
    QString mode = QStringLiteral("peer");

    static DeviceWGPeer fromJson(const json::Json &json);
    bool operator==(const DeviceWGPeer &) const = default;
};

// Which peers may reach this machine, as the backend publishes it for the device.
struct DeviceSessionConfigResponse {
    NodeWGInterface interface;
    QList<DeviceWGPeer> peers;

    static DeviceSessionConfigResponse fromJson(const json::Json &json);
    bool operator==(const DeviceSessionConfigResponse &) const = default;
};

} // namespace tarnvale
