/*
 * Fetches the user's session history and fills gaps in its traffic figures from totals stored on
 * this machine. A fetch shows loading, reads the records, merges the stored totals by session id
 * and publishes the finished list in one step. A failure at any stage publishes an error in place
 * of a partial list.
 */
#include "features/vpn/providers/sessions_history_notifier.h"

#include "core/api/api_client_provider.h"
#include "core/api/api_exception.h"
#include "core/async/clock_provider.h"
#include "core/state/account_session.h"
#include "core/storage/secure_storage_provider.h"

#include <QPointer>

namespace tarnvale {

const state::Provider<TrafficUsageStore> trafficUsageStoreProvider("trafficUsageStoreProvider", [](state::Ref &ref) {
    std::shared_ptr<SecureStorage> storage = ref.watch(secureStorageProvider);
    return std::make_shared<TrafficUsageStore>([storage] { return storage->prefs(); }, ref.watch(clockProvider));
});

const state::Provider<SessionsHistoryNotifier> sessionsHistoryProvider("sessionsHistoryProvider", [](state::Ref &ref) {
    // Watched only for the dependency on the account session; the value is not used.
    ref.watch(accountSessionProvider);
    return std::make_shared<SessionsHistoryNotifier>(ref.watch(apiClientProvider), ref.watch(trafficUsageStoreProvider));
});

SessionsHistoryNotifier::SessionsHistoryNotifier(std::shared_ptr<ApiClient> api, std::shared_ptr<TrafficUsageStore> usage)
    : m_api(std::move(api)), m_usage(std::move(usage)) {}

void SessionsHistoryNotifier::setState(SessionsHistoryState state) {
    // An equal state emits nothing, so a fetch started while already loading gives no extra
    // signal.
    if (state == m_state) {
        return;
    }
    m_state = std::move(state);
    emit stateChanged();
}

QCoro::Task<> SessionsHistoryNotifier::fetch() {
    QPointer self(this);
    auto api = m_api;
    // Both shared pointers are copied so that the API client and the usage store outlive the wait,
    // even if the notifier does not.
    auto usage = m_usage;
    setState(SessionsHistoryState::loading());
    SessionsHistoryState outcome = SessionsHistoryState::loading();
    try {
        const json::Json body = co_await api->get(QStringLiteral("/sessions"));
        QList<SessionRecord> records;
        // A null body counts as an empty history; anything else that is not an array is an error,
        // which the handler below turns into the error state.
        if (!body.is_null()) {
            if (!body.is_array()) {
                throw json::FormatError("sessions", "expected a list");
            }
            for (const auto &element : body) {
                records.append(SessionRecord::fromJson(element));
            }
        }
        const QHash<QString, TrafficUsageTotals> stored = usage->loadSessionTotals();
        for (SessionRecord &record : records) {
            const auto it = stored.constFind(record.id);
            if (it == stored.constEnd()) {
                continue;
            }
            // The backend's figure wins when it is at least 1, and each direction is decided by
            // itself: with 0 down and 200 up from the backend and 500 down and 90 up stored, the
            // record shows 500 down and 200 up.
            if (record.downloadBytes < 1) {
                record.downloadBytes = it->downloadBytes;
            }
            if (record.uploadBytes < 1) {
                record.uploadBytes = it->uploadBytes;
            }
        }
        outcome = SessionsHistoryState::data(std::move(records));
    } catch (const ApiException &e) {
        // Caught ahead of the general handler, so an API failure shows its own message text.
        outcome = SessionsHistoryState::error(e.message());
    } catch (const std::exception &e) {
        outcome = SessionsHistoryState::error(QString::fromUtf8(e.what()));
    }
    if (self) {
        setState(std::move(outcome));
    }
}

} // namespace tarnvale
