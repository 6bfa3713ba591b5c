#include "features/vpn/services/relay_probe.h"

#include "core/async/shared_result.h"

#include <QElapsedTimer>
#include <QTcpSocket>

namespace tarnvale {

QCoro::Task<RelayLatencyReport> probeRelay(std::shared_ptr<Clock> clock, SystemRelayNode relay) {
    RelayLatencyReport report{relay.id, unreachableRelayLatencyMs, false};
    if (relay.probePort < 1 || relay.probePort > 65535) {
        co_return report;
    }
    QElapsedTimer stopwatch;
    stopwatch.start();
    QTcpSocket socket;
    SharedResult<bool> opened;
    QObject::connect(&socket, &QTcpSocket::connected, &socket, [opened]() mutable { opened.setValue(true); });
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &socket, [opened]() mutable { opened.setValue(false); });
    const auto limit = clock->singleShot(relayProbeTimeLimit, [opened]() mutable { opened.setValue(false); });
    socket.connectToHost(relay.publicIp, static_cast<quint16>(relay.probePort));
    const bool ok = co_await opened;
    const qint64 micros = stopwatch.nsecsElapsed() / 1000;
    socket.abort();
    if (ok) {
        report.latencyMs = static_cast<double>(micros) / 1000.0;
        report.reachable = true;
    }
    co_return report;
}

} // namespace tarnvale
