/*
 * Turns one timed TCP connect into a latency report, starting from the unreachable result and
 * replacing it only when a time comes back.
 */
#include "features/vpn/services/relay_probe.h"

#include "core/net/tcp_probe.h"

namespace tarnvale {

QCoro::Task<RelayLatencyReport> probeRelay(std::shared_ptr<Clock> clock, SystemRelayNode relay) {
    RelayLatencyReport report{relay.id, unreachableRelayLatencyMs, false};
    const int port = relay.probePort >= 1 && relay.probePort <= 65535 ? static_cast<int>(relay.probePort) : 0;
    const std::optional<qint64> micros = co_await probeTcp(clock, relay.publicIp, port, relayProbeTimeLimit);
    if (micros) {
        // Microseconds become fractional milliseconds: 12345 gives 12.345.
        report.latencyMs = static_cast<double>(*micros) / 1000.0;
        report.reachable = true;
    }
    co_return report;
}

} // namespace tarnvale
