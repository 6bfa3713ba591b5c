/*
 * Keeps the account's DNS entries in one state object and changes it to follow the backend's
 * answers. Each operation sends its request, turns an exception into a message, and touches the
 * state only if the notifier still exists after the wait. Additions, deletions and sharing edit
 * the list held here, without loading it again.
 */
#include "features/dns/providers/dns_provider.h"

#include "core/api/api_client_provider.h"
#include "core/api/api_path.h"
#include "core/logging/categories.h"
#include "core/state/account_session.h"

#include <QPointer>

namespace tarnvale {

const state::Provider<DnsNotifier> dnsProvider("dnsProvider", [](state::Ref &ref) {
    // The session's value is dropped here; watching it only makes this provider depend on the
    // account as well as on the API client.
    ref.watch(accountSessionProvider);
    return std::make_shared<DnsNotifier>(ref.watch(apiClientProvider));
});

// An empty argument means "keep", so passing no error cannot erase one. That takes `clearError`,
// which also wins over a new error given with it.
DnsState DnsState::copyWith(std::optional<QList<DnsEntry>> newEntries, std::optional<bool> loading,
                            std::optional<QString> newError, bool clearError) const {
    DnsState next = *this;
    if (newEntries) {
        next.entries = std::move(*newEntries);
    }
    if (loading) {
        next.isLoading = *loading;
    }
    if (clearError) {
        next.error.reset();
    } else if (newError) {
        next.error = std::move(newError);
    }
    return next;
}

DnsNotifier::DnsNotifier(std::shared_ptr<ApiClient> api) : m_api(std::move(api)) {}

void DnsNotifier::setState(DnsState state) {
    // Listeners hear only of real differences; storing an equal state emits nothing.
    if (!(state == m_state)) {
        m_state = std::move(state);
        emit stateChanged();
    }
}

QString DnsNotifier::failureMessage(const std::exception &failure) {
    if (const auto *api = dynamic_cast<const ApiException *>(&failure)) {
        return api->statusCode() == 409 ? QStringLiteral("That hostname is already registered.") : api->message();
    }
    return QString::fromUtf8(failure.what());
}

QCoro::Task<> DnsNotifier::loadEntries() {
    // The notifier may be destroyed while the request runs, so `self` is tested before any member
    // is used again, and the local `api` keeps the client alive meanwhile.
    QPointer self(this);
    auto api = m_api;
    setState(m_state.copyWith(std::nullopt, true, std::nullopt, true));
    std::optional<QList<DnsEntry>> entries;
    std::optional<QString> failure;
    try {
        const json::Json body = co_await api->get(QStringLiteral("/dns/entries"));
        // Thrown inside the try block, so a reply of the wrong shape ends up in `error` like a
        // failed request.
        if (!body.is_array()) {
            throw json::FormatError("DNS entries", "expected a list");
        }
        entries = json::recordArray<DnsEntry>(body, "DNS entries");
    } catch (const std::exception &e) {
        failure = failureMessage(e);
        qCInfo(lcDns) << "DNS entries not loaded:" << *failure;
    }
    if (self) {
        // After a failure `entries` is empty and copyWith keeps the old list. After a success
        // `failure` is empty, so an error set by another operation during the load survives.
        setState(m_state.copyWith(entries, false, failure));
    }
}

QCoro::Task<bool> DnsNotifier::addEntry(QString hostname, QString ipAddress) {
    QPointer self(this);
    auto api = m_api;
    std::optional<DnsEntry> created;
    std::optional<QString> failure;
    try {
        json::OrderedJson body = {
            {"hostname", hostname.toStdString()}, {"ip_address", ipAddress.toStdString()}, {"is_shared", false}};
        const json::Json reply = co_await api->post(QStringLiteral("/dns/entries"), std::move(body));
        created = DnsEntry::fromJson(reply);
    } catch (const std::exception &e) {
        failure = failureMessage(e);
    }
    if (!self) {
        co_return created.has_value();
    }
    if (failure) {
        setState(m_state.copyWith(std::nullopt, std::nullopt, failure));
        co_return false;
    }
    // The list is copied after the wait, so changes made by other operations during the request
    // are not lost.
    QList<DnsEntry> entries = m_state.entries;
    entries.append(*created);
    setState(m_state.copyWith(entries));
    co_return true;
}

QCoro::Task<bool> DnsNotifier::deleteEntry(QString id) {
    QPointer self(this);
    auto api = m_api;
    std::optional<QString> failure;
    try {
        const QString path = apiPath(QStringLiteral("/dns/entries/{}"), {id});
        co_await api->remove(path);
    } catch (const std::exception &e) {
        failure = failureMessage(e);
    }
    if (!self) {
        co_return !failure;
    }
    if (failure) {
        setState(m_state.copyWith(std::nullopt, std::nullopt, failure));
        co_return false;
    }
    QList<DnsEntry> entries = m_state.entries;
    // If a reload has already dropped the entry, nothing is removed and setState stays silent.
    entries.removeIf([&](const DnsEntry &entry) { return entry.id == id; });
    setState(m_state.copyWith(entries));
    co_return true;
}

QCoro::Task<bool> DnsNotifier::setShared(QString id, bool shared) {
    QPointer self(this);
    auto api = m_api;
    std::optional<DnsEntry> updated;
    std::optional<QString> failure;
    try {
        const QString path = apiPath(QStringLiteral("/dns/entries/{}"), {id});
        json::OrderedJson body = {{"is_shared", shared}};
        const json::Json reply = co_await api->patch(path, std::move(body));
        updated = DnsEntry::fromJson(reply);
    } catch (const std::exception &e) {
        failure = failureMessage(e);
    }
    if (!self) {
        co_return updated.has_value();
    }
    if (failure) {
        setState(m_state.copyWith(std::nullopt, std::nullopt, failure));
        co_return false;
    }
    QList<DnsEntry> entries = m_state.entries;
    // The backend's reply replaces the entry as a whole, not just its shared flag. An entry
    // deleted during the request matches nothing and is not added back.
    for (DnsEntry &entry : entries) {
        if (entry.id == id) {
            entry = *updated;
        }
    }
    setState(m_state.copyWith(entries));
    co_return true;
}

} // namespace tarnvale
