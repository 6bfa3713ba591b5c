#pragma once

#include "core/api/api_client.h"
#include "core/state/registry.h"
#include "features/dns/models/dns_entry.h"

#include <QList>
#include <QObject>

#include <optional>

namespace tarnvale {

struct DnsState {
    QList<DnsEntry> entries; // the backend's order, additions at the end
    bool isLoading = false;
    std::optional<QString> error; // the last failure's message

    [[nodiscard]] DnsState copyWith(std::optional<QList<DnsEntry>> newEntries = std::nullopt,
                                    std::optional<bool> loading = std::nullopt,
                                    std::optional<QString> newError = std::nullopt, bool clearError = false) const;
    bool operator==(const DnsState &) const = default;
};

// The account's custom DNS entries.
class DnsNotifier : public QObject {
    Q_OBJECT
public:
    explicit DnsNotifier(std::shared_ptr<ApiClient> api);
    [[nodiscard]] const DnsState &state() const { return m_state; }

    // Never raise: a failure is kept in `error` (and the entries stay).
    QCoro::Task<> loadEntries();
    // False on a failure, with `error` set and the entries unchanged.
    QCoro::Task<bool> addEntry(QString hostname, QString ipAddress);
    QCoro::Task<bool> deleteEntry(QString id);
    QCoro::Task<bool> setShared(QString id, bool shared);

    // What a failure tells the user; a taken host name has its own text.
    static QString failureMessage(const std::exception &failure);

signals:
    void stateChanged();

private:
    void setState(DnsState state);
    std::shared_ptr<ApiClient> m_api;
    DnsState m_state;
};

extern const state::Provider<DnsNotifier> dnsProvider;

} // namespace tarnvale
