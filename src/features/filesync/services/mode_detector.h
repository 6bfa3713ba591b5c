#pragma once

#include "core/async/clock.h"
#include "features/filesync/models/sync_records.h"

#include <QHash>

#include <memory>

namespace tarnvale {

// Whether a sync host answers on its local network ("lan") or only through the VPN ("online"):
// a 300 ms TCP probe of its agent port, remembered for 30 seconds per address and port.
class ModeDetector {
public:
    static constexpr Millis probeLimit{300};
    static constexpr Millis cacheFor{30000};

    explicit ModeDetector(std::shared_ptr<Clock> clock) : m_clock(std::move(clock)) {}
    QCoro::Task<QString> detectMode(SyncHostInfo host);

private:
    struct Cached {
        Millis checkedAt;
        QString mode;
    };
    std::shared_ptr<Clock> m_clock;
    std::shared_ptr<QHash<QString, Cached>> m_cache = std::make_shared<QHash<QString, Cached>>();
};

} // namespace tarnvale
