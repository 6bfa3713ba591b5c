#pragma once

#include "core/api/api_client.h"
#include "core/state/loadable.h"
#include "core/state/registry.h"
#include "features/vpn/models/session_record.h"
#include "features/vpn/services/traffic_usage_store.h"

#include <QObject>

namespace tarnvale {

using SessionsHistoryState = Loadable<QList<SessionRecord>>;

// The account's recent VPN sessions, with this machine's stored byte counts filled in where the
// backend has none.
class SessionsHistoryNotifier : public QObject {
    Q_OBJECT
public:
    SessionsHistoryNotifier(std::shared_ptr<ApiClient> api, std::shared_ptr<TrafficUsageStore> usage);

    [[nodiscard]] const SessionsHistoryState &state() const { return m_state; }
    // Never raises; the outcome is in the state.
    QCoro::Task<> fetch();

signals:
    void stateChanged();

private:
    void setState(SessionsHistoryState state);

    std::shared_ptr<ApiClient> m_api;
    std::shared_ptr<TrafficUsageStore> m_usage;
    SessionsHistoryState m_state = SessionsHistoryState::loading();
};

extern const state::Provider<TrafficUsageStore> trafficUsageStoreProvider;
extern const state::Provider<SessionsHistoryNotifier> sessionsHistoryProvider;

} // namespace tarnvale
