#pragma once

#include "core/api/api_client.h"
#include "core/async/clock.h"
#include "features/vpn/models/session_api.h"

#include <QList>
#include <QString>

#include <memory>

namespace tarnvale {

// Measures the service's relays before a session request: lists them, probes each in turn and
// uploads the results for this device. Never fails: without relays, or when the list cannot be
// read, there are no reports; a failed upload only costs the backend its copy.
class RelayProber {
public:
    RelayProber(std::shared_ptr<ApiClient> api, std::shared_ptr<Clock> clock) : m_api(std::move(api)), m_clock(std::move(clock)) {}

    QCoro::Task<QList<RelayLatencyReport>> measure(QString sourceDeviceId) const;

private:
    std::shared_ptr<ApiClient> m_api;
    std::shared_ptr<Clock> m_clock;
};

} // namespace tarnvale
