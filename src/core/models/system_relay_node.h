#pragma once

#include "core/json/reader.h"

#include <QString>

namespace tarnvale {

// One relay of the service, as the relay list gives it. Below the features: the VPN feature
// probes the relays, the devices feature lists them for a headless node.
struct SystemRelayNode {
    QString id;
    QString name;
    QString region;
    QString publicIp;
    qint64 probePort = 22;

    static SystemRelayNode fromJson(const json::Json &json);
    bool operator==(const SystemRelayNode &) const = default;
};

} // namespace tarnvale
