#pragma once

#include "core/async/clock.h"
#include "features/vpn/models/session_api.h"

namespace tarnvale {

inline constexpr std::chrono::milliseconds relayProbeTimeLimit{900};

// Times a TCP connection set-up to the relay's probe port (nothing is sent). Never fails: an
// unreachable relay is reported with 60000 ms and reachable false.
QCoro::Task<RelayLatencyReport> probeRelay(std::shared_ptr<Clock> clock, SystemRelayNode relay);

} // namespace tarnvale
