#pragma once

#include "core/api/api_client.h"
#include "core/state/loadable.h"
#include "core/state/registry.h"
#include "features/shares/models/share_model.h"

#include <QDateTime>
#include <QObject>

#include <optional>

namespace tarnvale {

using SharesState = Loadable<AvailableSharesResponse>;
using InvitesState = Loadable<QList<ShareInvite>>;

namespace shares {
// An expiry as the backend takes it: UTC, ISO-8601 with milliseconds and a trailing Z.
QString expiryText(const QDateTime &instant);
} // namespace shares

// What others share with the user: devices and groups, and the plan's limit on enabled shares.
class SharesNotifier : public QObject {
    Q_OBJECT
public:
    explicit SharesNotifier(std::shared_ptr<ApiClient> api);
    [[nodiscard]] const SharesState &state() const { return m_state; }

    // Never raises; the outcome is in the state.
    QCoro::Task<> fetchAvailable();
    // True once the backend took the action and the list was fetched again; a failure turns the
    // state into an error.
    QCoro::Task<bool> revoke(QString shareId);
    QCoro::Task<bool> enable(QString shareId);
    QCoro::Task<bool> disable(QString shareId);

signals:
    void stateChanged();

private:
    QCoro::Task<bool> shareAction(QString shareId, QString action);
    void setState(SharesState state);

    std::shared_ptr<ApiClient> m_api;
    SharesState m_state = SharesState::loading();
};

// The invites the user has sent, and the shares they created.
class InvitesNotifier : public QObject {
    Q_OBJECT
public:
    explicit InvitesNotifier(std::shared_ptr<ApiClient> api);
    [[nodiscard]] const InvitesState &state() const { return m_state; }

    QCoro::Task<> fetchOutgoing();
    // False when the backend refused (state untouched); other failures are raised.
    QCoro::Task<bool> createInvite(std::optional<QDateTime> expiry, QString message, QString recipient, QString deviceId);
    QCoro::Task<bool> cancelInvite(QString inviteId);
    QCoro::Task<bool> revokeShare(QString shareId);
    // No expiry: the share stays until cancelled.
    QCoro::Task<bool> updateShareExpiry(QString shareId, std::optional<QDateTime> expiry);

    // The body createInvite posts, in the order the backend expects its keys.
    static json::OrderedJson inviteBody(const std::optional<QDateTime> &expiry, const QString &message,
                                        const QString &recipient, const QString &deviceId);

signals:
    void stateChanged();

private:
    QCoro::Task<bool> postThenRefresh(QString pattern, QString id, std::optional<json::OrderedJson> patchBody);
    void setState(InvitesState state);

    std::shared_ptr<ApiClient> m_api;
    InvitesState m_state = InvitesState::loading();
};

// Invites waiting for the user's answer.
class IncomingInvitesNotifier : public QObject {
    Q_OBJECT
public:
    explicit IncomingInvitesNotifier(std::shared_ptr<ApiClient> api);
    [[nodiscard]] const InvitesState &state() const { return m_state; }

    QCoro::Task<> fetch();
    // False when the backend refused; the invite leaves the list once answered.
    QCoro::Task<bool> accept(QString inviteId);
    QCoro::Task<bool> reject(QString inviteId);

signals:
    void stateChanged();

private:
    QCoro::Task<bool> answer(QString inviteId, QString verb);
    void setState(InvitesState state);

    std::shared_ptr<ApiClient> m_api;
    InvitesState m_state = InvitesState::loading();
};

extern const state::Provider<SharesNotifier> sharesProvider;
extern const state::Provider<InvitesNotifier> invitesProvider;
extern const state::Provider<IncomingInvitesNotifier> incomingInvitesProvider;

} // namespace tarnvale
