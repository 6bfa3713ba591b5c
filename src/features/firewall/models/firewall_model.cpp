/*
 * Reads the backend's JSON for presets, port rules and a device's configuration into plain value
 * types, and turns a new rule into a request body. The text typed into the two port fields is
 * checked here as well; both checks go through one parser, so the fields accept the same range. No
 * function here keeps state between calls.
 */
#include "features/firewall/models/firewall_model.h"

namespace tarnvale {

FirewallPreset FirewallPreset::fromJson(const json::Json &json) {
    json::requireObject(json, "firewall preset");
    FirewallPreset p;
    p.id = json::requiredText(json, "id");
    p.displayName = json::requiredText(json, "display_name");
    p.description = json::textOr(json, "description", QString());
    return p;
}

CustomRule CustomRule::fromJson(const json::Json &json) {
    json::requireObject(json, "firewall rule");
    CustomRule r;
    r.id = json::requiredInteger(json, "id");
    r.protocol = json::requiredText(json, "protocol");
    r.portFrom = json::requiredInteger(json, "port_from");
    r.portTo = json::requiredInteger(json, "port_to");
    r.direction = json::requiredText(json, "direction");
    r.action = json::requiredText(json, "action");
    json::optionalInteger(json, "priority"); // checked for its type, not kept
    r.note = json::optionalText(json, "note");
    return r;
}

QString CustomRule::portLabel() const {
    return portFrom == portTo ? QString::number(portFrom) : QStringLiteral("%1–%2").arg(portFrom).arg(portTo);
}

DeviceFirewallConfig DeviceFirewallConfig::fromJson(const json::Json &json) {
    json::requireObject(json, "firewall configuration");
    DeviceFirewallConfig c;
    // A missing mode reads as "preset"; with no preset_id either, the page describes the device as
    // unrestricted.
    c.mode = json::textOr(json, "mode", QStringLiteral("preset"));
    c.presetId = json::optionalText(json, "preset_id");
    c.customRules = json::recordList<CustomRule>(json, "custom_rules");
    return c;
}

json::OrderedJson AddRuleRequest::toJson() const {
    json::OrderedJson body = {{"protocol", protocol.toStdString()},
                              {"port_from", portFrom},
                              {"port_to", portTo},
                              {"direction", direction.toStdString()},
                              {"action", action.toStdString()}};
    // A note of nothing but spaces is left out of the body rather than sent empty.
    const QString trimmed = note.trimmed();
    if (!trimmed.isEmpty()) {
        body["note"] = trimmed.toStdString();
    }
    body["priority"] = 100;
    return body;
}

namespace firewall {

namespace {
// " 80 " gives 80, while "", "0", "65536" and "80a" give none.
std::optional<qint64> port(const QString &text) {
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok);
    return ok && value >= 1 && value <= 65535 ? std::optional(value) : std::nullopt;
}
} // namespace

std::optional<QString> portFromError(const QString &text) {
    return port(text) ? std::nullopt : std::optional(QStringLiteral("1–65535"));
}

// An unreadable first port counts as 0 here, so only its own field reports it and the last port is
// judged by its range alone. From 8000, the last port 8000 passes and 7999 fails.
std::optional<QString> portToError(const QString &from, const QString &to) {
    const std::optional<qint64> last = port(to);
    if (!last || *last < port(from).value_or(0)) {
        return QStringLiteral("≥ port from");
    }
    return std::nullopt;
}

} // namespace firewall

} // namespace tarnvale
