#pragma once

#include "core/state/registry.h"

#include <QObject>

namespace tarnvale {

// This machine's LAN gateway settings. Nothing turns gateway mode on under Linux.
struct GatewayState {
    bool lanGatewayEnabled = false;
    bool operator==(const GatewayState &) const = default;
};

class GatewaySettingsNotifier : public QObject {
    Q_OBJECT
public:
    [[nodiscard]] const GatewayState &state() const { return m_state; }

private:
    GatewayState m_state;
};

extern const state::Provider<GatewaySettingsNotifier> gatewaySettingsProvider;

} // namespace tarnvale
