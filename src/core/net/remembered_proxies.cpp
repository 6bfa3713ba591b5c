#include "core/net/remembered_proxies.h"

#include <QMutexLocker>

namespace tarnvale {

RememberedProxies::RememberedProxies(std::shared_ptr<Clock> clock, Lookup lookup)
    : m_clock(std::move(clock)), m_lookup(std::move(lookup)) {}

QList<QNetworkProxy> RememberedProxies::queryProxy(const QNetworkProxyQuery &query) {
    // Keyed by what proxy rules select on; the path is left out so that the many paths of one
    // backend share one answer.
    const QString key = QStringLiteral("%1|%2|%3|%4|%5")
                            .arg(int(query.queryType()))
                            .arg(query.protocolTag(), query.peerHostName())
                            .arg(query.peerPort())
                            .arg(query.url().scheme());
    const Millis now = m_clock->monotonic();
    QMutexLocker lock(&m_mutex);
    if (const auto known = m_known.constFind(key); known != m_known.cend() && now - known->askedAt < period) {
        return known->proxies;
    }
    // Asked without the lock: a lookup may take long, and a second caller meanwhile only asks twice.
    lock.unlock();
    const QList<QNetworkProxy> proxies = m_lookup(query);
    lock.relock();
    // Entries of destinations no longer asked for go when they are stale.
    m_known.removeIf([now](const auto &entry) { return now - entry.value().askedAt >= period; });
    m_known.insert(key, Known{proxies, now});
    return proxies;
}

} // namespace tarnvale
