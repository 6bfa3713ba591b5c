#pragma once

#include "core/async/clock.h"

#include <QHash>
#include <QMutex>
#include <QNetworkProxyFactory>

#include <functional>
#include <memory>

namespace tarnvale {

// The proxies the application's policy names for each destination, asked at most once per
// `period` for the same scheme, host and port. On a desktop build of Qt that policy is the
// system's proxy configuration (environment, desktop settings, PAC), worked out on a thread of
// its own for every request; the backend is called several times every 3 seconds, and asking
// each time cost the idle node most of its CPU. A changed proxy setting counts within `period`.
class RememberedProxies final : public QNetworkProxyFactory {
public:
    using Lookup = std::function<QList<QNetworkProxy>(const QNetworkProxyQuery &)>;
    static constexpr Millis period{60000};

    // `lookup` defaults to what a network manager without a factory of its own would ask.
    explicit RememberedProxies(std::shared_ptr<Clock> clock, Lookup lookup = &QNetworkProxyFactory::proxyForQuery);

    // May be called from the network manager's own threads.
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query) override;

private:
    struct Known {
        QList<QNetworkProxy> proxies;
        Millis askedAt;
    };

    std::shared_ptr<Clock> m_clock;
    Lookup m_lookup;
    QMutex m_mutex;
    QHash<QString, Known> m_known;
};

} // namespace tarnvale
