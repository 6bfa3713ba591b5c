#pragma once

#include "core/json/reader.h"

#include <QList>
#include <QString>

#include <optional>

namespace tarnvale {

// A named firewall policy the backend offers.
struct FirewallPreset {
    QString id;
    QString displayName;
    QString description;

    static FirewallPreset fromJson(const json::Json &json);
    bool operator==(const FirewallPreset &) const = default;
};

// One of a device's own port rules.
struct CustomRule {
    qint64 id = 0;
    QString protocol;  // "tcp", "udp" or "both"
    qint64 portFrom = 0;
    qint64 portTo = 0;
    QString direction; // "inbound", "outbound" or "both"
    QString action;    // "block" or "allow"
    std::optional<QString> note;

    static CustomRule fromJson(const json::Json &json);
    // "80", or "8000–8100" for a range.
    [[nodiscard]] QString portLabel() const;
    bool operator==(const CustomRule &) const = default;
};

// A device's policy: a preset (none: unrestricted) or its own rules.
struct DeviceFirewallConfig {
    QString mode = QStringLiteral("preset"); // "preset" or "custom"
    std::optional<QString> presetId;
    QList<CustomRule> customRules;

    static DeviceFirewallConfig fromJson(const json::Json &json);
    bool operator==(const DeviceFirewallConfig &) const = default;
};

struct AddRuleRequest {
    QString protocol = QStringLiteral("tcp");
    qint64 portFrom = 0;
    qint64 portTo = 0;
    QString direction = QStringLiteral("outbound");
    QString action = QStringLiteral("block");
    QString note;

    [[nodiscard]] json::OrderedJson toJson() const;
};

namespace firewall {
// The add-rule dialog's checks: the message for a port field, or none when it passes.
std::optional<QString> portFromError(const QString &text);
std::optional<QString> portToError(const QString &from, const QString &to);
} // namespace firewall

} // namespace tarnvale
