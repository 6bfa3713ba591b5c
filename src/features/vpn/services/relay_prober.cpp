/*
 * Fetches the relay list, probes its entries and posts the results back, in one coroutine with two
 * separate try blocks. An exception in the first ends the run with an empty list. One in the
 * second is only logged, so the caller still gets the measured reports.
 */
#include "features/vpn/services/relay_prober.h"

#include "core/errors.h"
#include "core/logging/categories.h"
#include "features/vpn/services/relay_probe.h"

namespace tarnvale {

QCoro::Task<QList<RelayLatencyReport>> RelayProber::measure(QString sourceDeviceId) const {
    // Local copies keep the client and the clock alive across the suspensions, and no member is
    // touched after this point.
    auto api = m_api;
    auto clock = m_clock;
    QList<RelayLatencyReport> reports;
    try {
        const json::Json answer = co_await api->get(QStringLiteral("/nodes/relays"));
        json::requireObject(answer, "relays");
        QList<SystemRelayNode> relays;
        if (const json::Json *nodes = json::find(answer, "nodes")) {
            if (!nodes->is_array()) {
                throw json::FormatError("nodes", "expected a list");
            }
            for (const auto &element : *nodes) {
                SystemRelayNode relay = SystemRelayNode::fromJson(element);
                // Without an address there is nothing to probe, and without an id the report could
                // not name its relay.
                if (!relay.id.isEmpty() && !relay.publicIp.isEmpty()) {
                    relays.append(std::move(relay));
                }
            }
        }
        // One after another: parallel probes would measure each other.
        for (const SystemRelayNode &relay : relays) {
            reports.append(co_await probeRelay(clock, relay));
        }
    } catch (const std::exception &e) {
        qCWarning(lcRelayLatency).noquote() << "[Tarnvale] relay latency probes skipped: " + userMessageOf(e);
        // Reports gathered before the exception are dropped too.
        co_return QList<RelayLatencyReport>();
    }
    if (reports.isEmpty()) {
        co_return reports;
    }
    try {
        json::OrderedJson list = json::OrderedJson::array();
        for (const RelayLatencyReport &report : reports) {
            list.push_back(report.toJson());
        }
        const json::OrderedJson upload{{"source_device_id", sourceDeviceId.toStdString()}, {"reports", list}};
        co_await api->post(QStringLiteral("/nodes/latency-report"), upload);
    } catch (const std::exception &e) {
        qCWarning(lcRelayLatency).noquote() << "[Tarnvale] relay latency report upload failed: " + userMessageOf(e);
    }
    co_return reports;
}

} // namespace tarnvale
