/*
 * Answers from the cache while an entry is fresh, otherwise probes the host and stores the
 * verdict, "online" included.
 */
#include "features/filesync/services/mode_detector.h"

#include "core/net/tcp_probe.h"

namespace tarnvale {

QCoro::Task<QString> ModeDetector::detectMode(SyncHostInfo host) {
    if (!host.localIpv4) {
        co_return QStringLiteral("online");
    }
    // These copies keep the clock and cache alive if the detector is destroyed while the probe is
    // suspended.
    auto clock = m_clock;
    auto cache = m_cache;
    const QString key = *host.localIpv4 + u':' + QString::number(host.agentPort);
    const Millis now = clock->monotonic();
    if (const auto it = cache->constFind(key); it != cache->constEnd() && now - it->checkedAt < cacheFor) {
        co_return it->mode;
    }
    const bool reachable =
        (co_await probeTcp(clock, *host.localIpv4, static_cast<int>(host.agentPort), probeLimit)).has_value();
    const QString mode = reachable ? QStringLiteral("lan") : QStringLiteral("online");
    // The entry's age counts from before the probe, not from its answer.
    cache->insert(key, Cached{now, mode});
    co_return mode;
}

} // namespace tarnvale
