#include "core/net/tcp_probe.h"

#include "core/async/shared_result.h"

#include <QElapsedTimer>
#include <QTcpSocket>

namespace tarnvale {

QCoro::Task<std::optional<qint64>> probeTcp(std::shared_ptr<Clock> clock, QString host, int port, Millis limit) {
    if (port < 1 || port > 65535 || host.isEmpty()) {
        co_return std::nullopt;
    }
    QElapsedTimer stopwatch;
    stopwatch.start();
    QTcpSocket socket;
    SharedResult<bool> opened;
    // Queued: the awaiting frame owns the socket and ends it, so it must not resume inside one
    // of the socket's own signals.
    QObject::connect(&socket, &QTcpSocket::connected, &socket, [opened]() mutable { opened.setValue(true); },
                     Qt::QueuedConnection);
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &socket, [opened]() mutable { opened.setValue(false); },
                     Qt::QueuedConnection);
    const auto timer = clock->singleShot(limit, [opened]() mutable { opened.setValue(false); });
    socket.connectToHost(host, static_cast<quint16>(port));
    const bool ok = co_await opened;
    const qint64 micros = stopwatch.nsecsElapsed() / 1000;
    socket.abort();
    co_return ok ? std::optional(micros) : std::nullopt;
}

} // namespace tarnvale
