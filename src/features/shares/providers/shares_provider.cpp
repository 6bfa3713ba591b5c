/*
 * Keeps three observable lists, namely received shares, sent invites and incoming invites, in step
 * with the backend. A fetch puts its notifier into loading, awaits the request through loaded()
 * and stores the resulting data or error. Actions post first and change the list only after the
 * backend has agreed, either by fetching again or by editing a copy of the list. Since a notifier
 * can be destroyed while a request is pending, the coroutines hold a QPointer to it and test that
 * before touching members again.
 */
#include "features/shares/providers/shares_provider.h"

#include "core/api/api_client_provider.h"
#include "core/api/api_path.h"
#include "core/logging/categories.h"
#include "core/state/account_session.h"

#include <QPointer>

#include <stdexcept>

namespace tarnvale {

// The session is watched for the dependency alone; its value is not used. A newly built notifier
// starts in loading and does not fetch by itself, so someone has to call its fetch method. The
// same goes for the two providers below.
const state::Provider<SharesNotifier> sharesProvider("sharesProvider", [](state::Ref &ref) {
    ref.watch(accountSessionProvider);
    return std::make_shared<SharesNotifier>(ref.watch(apiClientProvider));
});
const state::Provider<InvitesNotifier> invitesProvider("invitesProvider", [](state::Ref &ref) {
    ref.watch(accountSessionProvider);
    return std::make_shared<InvitesNotifier>(ref.watch(apiClientProvider));
});
const state::Provider<IncomingInvitesNotifier> incomingInvitesProvider("incomingInvitesProvider", [](state::Ref &ref) {
    ref.watch(accountSessionProvider);
    return std::make_shared<IncomingInvitesNotifier>(ref.watch(apiClientProvider));
});

namespace shares {
// The conversion to UTC must come first, because Qt writes the trailing Z only for UTC times. Noon
// at UTC+2 becomes 10:00:00.000Z of the same day.
QString expiryText(const QDateTime &instant) { return instant.toUTC().toString(Qt::ISODateWithMs); }
} // namespace shares

namespace {

// Runs a fetch and gives its state: data, or an error with the backend's message or the
// failure's own description.
template<typename T>
QCoro::Task<Loadable<T>> loaded(QCoro::Task<T> request) {
    try {
        // Awaiting rethrows whatever the request raised, so the co_await has to stay inside the
        // try.
        co_return Loadable<T>::data(co_await std::move(request));
    } catch (const ApiException &e) {
        co_return Loadable<T>::error(e.message());
    } catch (const std::exception &e) {
        co_return Loadable<T>::error(QString::fromUtf8(e.what()));
    }
}

// The client and path are taken by value so that they live in the coroutine frame; references
// could dangle once the caller has gone on.
QCoro::Task<QList<ShareInvite>> inviteList(std::shared_ptr<ApiClient> api, QString path) {
    const json::Json body = co_await api->get(path);
    co_return json::recordArray<ShareInvite>(body, "invites");
}

QCoro::Task<AvailableSharesResponse> availableShares(std::shared_ptr<ApiClient> api) {
    const json::Json body = co_await api->get(QStringLiteral("/shares/available"));
    co_return AvailableSharesResponse::fromJson(body);
}

} // namespace

// Received shares.

SharesNotifier::SharesNotifier(std::shared_ptr<ApiClient> api) : m_api(std::move(api)) {}

void SharesNotifier::setState(SharesState state) {
    // Equal states are swallowed, so listeners hear nothing when, for example, a fetch starts
    // while the state is already loading.
    if (!(state == m_state)) {
        m_state = std::move(state);
        emit stateChanged();
    }
}

QCoro::Task<> SharesNotifier::fetchAvailable() {
    QPointer self(this);
    setState(SharesState::loading());
    // m_api is read before the coroutine suspends, and the result waits in a local until the
    // notifier is known to exist still.
    SharesState next = co_await loaded(availableShares(m_api));
    if (self) {
        setState(std::move(next));
    }
}

QCoro::Task<bool> SharesNotifier::revoke(QString shareId) { return shareAction(std::move(shareId), QStringLiteral("revoke")); }
QCoro::Task<bool> SharesNotifier::enable(QString shareId) { return shareAction(std::move(shareId), QStringLiteral("enable")); }
QCoro::Task<bool> SharesNotifier::disable(QString shareId) { return shareAction(std::move(shareId), QStringLiteral("disable")); }

// Shared path of revoke, enable and disable: the action is both the last path segment and the word
// in the log. With id "s1" and "enable" it posts to /shares/s1/enable.
QCoro::Task<bool> SharesNotifier::shareAction(QString shareId, QString action) {
    QPointer self(this);
    // A copy of its own keeps the client alive for the request even if the notifier goes away
    // meanwhile.
    auto api = m_api;
    // Carries the text out of both handlers, so that logging and the state change are written
    // once.
    std::optional<QString> failure;
    try {
        const QString path = apiPath(QStringLiteral("/shares/{}/") + action, {shareId});
        co_await api->post(path);
    } catch (const ApiException &e) {
        failure = e.message();
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (failure) {
        qCInfo(lcShares) << "share" << action << "failed:" << *failure;
        if (self) {
            // The error takes the place of the list. The invite notifiers differ here: a refused
            // action leaves their state alone.
            setState(SharesState::error(*failure));
        }
        co_return false;
    }
    if (self) {
        // A failure of this fetch ends up in the state, not in the result: the action itself
        // succeeded, so true is still returned.
        co_await fetchAvailable();
    }
    co_return true;
}

// Sent invites.

InvitesNotifier::InvitesNotifier(std::shared_ptr<ApiClient> api) : m_api(std::move(api)) {}

void InvitesNotifier::setState(InvitesState state) {
    if (!(state == m_state)) {
        m_state = std::move(state);
        emit stateChanged();
    }
}

QCoro::Task<> InvitesNotifier::fetchOutgoing() {
    QPointer self(this);
    setState(InvitesState::loading());
    InvitesState next = co_await loaded(inviteList(m_api, QStringLiteral("/shares/invites/outgoing")));
    if (self) {
        setState(std::move(next));
    }
}

// Optional parts are left out instead of being sent empty: a message of only spaces adds no key,
// and without an expiry there is no expires_at. The recipient is written as given, so trimming it
// is up to the caller.
json::OrderedJson InvitesNotifier::inviteBody(const std::optional<QDateTime> &expiry, const QString &message,
                                              const QString &recipient, const QString &deviceId) {
    json::OrderedJson body = {{"recipient_handle", recipient.toStdString()},
                              {"resource_type", "device"},
                              {"resource_id", deviceId.toStdString()},
                              {"permission", "use_only"}};
    const QString trimmed = message.trimmed();
    if (!trimmed.isEmpty()) {
        body["message"] = trimmed.toStdString();
    }
    if (expiry) {
        body["expires_at"] = shares::expiryText(*expiry).toStdString();
    }
    return body;
}

QCoro::Task<bool> InvitesNotifier::createInvite(std::optional<QDateTime> expiry, QString message, QString recipient,
                                                QString deviceId) {
    QPointer self(this);
    auto api = m_api;
    // Declared outside the try so that the reply is parsed after it. Only a refused request gives
    // false; a reply that cannot be read raises to the caller, since by then the backend has
    // accepted the post.
    json::Json reply;
    try {
        json::OrderedJson body = inviteBody(expiry, message, recipient, deviceId);
        reply = co_await api->post(QStringLiteral("/shares/invites"), std::move(body));
    } catch (const ApiException &e) {
        qCInfo(lcShares) << "invite not sent:" << e.message();
        co_return false;
    }
    const ShareInvite invite = ShareInvite::fromJson(reply);
    // Only a settled list is extended. Storing data during a fetch or after an error would end the
    // loading state early or hide the error behind a partial list.
    if (self && m_state.hasValue() && !m_state.isLoading() && !m_state.hasError()) {
        QList<ShareInvite> invites = m_state.value();
        invites.append(invite);
        setState(InvitesState::data(std::move(invites)));
    }
    co_return true;
}

// Common path for changes to a sent invite or its share: with a body it sends PATCH, without one
// POST. A refusal or an unusable id gives false and leaves the state as it was; other exceptions
// reach the caller.
QCoro::Task<bool> InvitesNotifier::postThenRefresh(QString pattern, QString id, std::optional<json::OrderedJson> patchBody) {
    QPointer self(this);
    auto api = m_api;
    // Starts as the bare pattern so that the log below has something to name when apiPath throws.
    QString path = pattern;
    try {
        // Built here, inside the try: an id the path cannot carry fails this request alone.
        path = apiPath(pattern, {id});
        if (patchBody) {
            co_await api->patch(path, std::move(*patchBody));
        } else {
            co_await api->post(path);
        }
    } catch (const ApiException &e) {
        qCInfo(lcShares) << "request to" << path << "refused:" << e.message();
        co_return false;
    } catch (const std::invalid_argument &e) {
        qCInfo(lcShares) << "request to" << path << "not sent:" << e.what();
        co_return false;
    }
    if (self) {
        co_await fetchOutgoing();
    }
    co_return true;
}

QCoro::Task<bool> InvitesNotifier::cancelInvite(QString inviteId) {
    return postThenRefresh(QStringLiteral("/shares/invites/{}/cancel"), std::move(inviteId), std::nullopt);
}

QCoro::Task<bool> InvitesNotifier::revokeShare(QString shareId) {
    return postThenRefresh(QStringLiteral("/shares/{}/revoke"), std::move(shareId), std::nullopt);
}

QCoro::Task<bool> InvitesNotifier::updateShareExpiry(QString shareId, std::optional<QDateTime> expiry) {
    // Here a missing expiry is sent as an explicit null, whereas inviteBody omits the key. Both
    // branches are wrapped in OrderedJson because the conditional needs one common type.
    json::OrderedJson body = {{"expires_at", expiry ? json::OrderedJson(shares::expiryText(*expiry).toStdString())
                                                    : json::OrderedJson(nullptr)}};
    return postThenRefresh(QStringLiteral("/shares/{}/expiry"), std::move(shareId), std::move(body));
}

// Incoming invites.

IncomingInvitesNotifier::IncomingInvitesNotifier(std::shared_ptr<ApiClient> api) : m_api(std::move(api)) {}

void IncomingInvitesNotifier::setState(InvitesState state) {
    if (!(state == m_state)) {
        m_state = std::move(state);
        emit stateChanged();
    }
}

QCoro::Task<> IncomingInvitesNotifier::fetch() {
    QPointer self(this);
    setState(InvitesState::loading());
    InvitesState next = co_await loaded(inviteList(m_api, QStringLiteral("/shares/invites/incoming")));
    if (self) {
        setState(std::move(next));
    }
}

QCoro::Task<bool> IncomingInvitesNotifier::accept(QString inviteId) { return answer(std::move(inviteId), QStringLiteral("accept")); }
QCoro::Task<bool> IncomingInvitesNotifier::reject(QString inviteId) { return answer(std::move(inviteId), QStringLiteral("reject")); }

// Posts the verb as the last path segment, then drops the invite locally without fetching again. A
// refusal or an id that does not fit the path returns false with the list unchanged.
QCoro::Task<bool> IncomingInvitesNotifier::answer(QString inviteId, QString verb) {
    QPointer self(this);
    auto api = m_api;
    try {
        const QString path = apiPath(QStringLiteral("/shares/invites/{}/") + verb, {inviteId});
        co_await api->post(path);
    } catch (const ApiException &e) {
        qCInfo(lcShares) << "invite" << verb << "refused:" << e.message();
        co_return false;
    } catch (const std::invalid_argument &e) {
        qCInfo(lcShares) << "invite" << verb << "not sent:" << e.what();
        co_return false;
    }
    if (self && m_state.hasValue() && !m_state.isLoading() && !m_state.hasError()) {
        QList<ShareInvite> invites = m_state.value();
        // Works on a copy, so setState can compare old and new: with invites a and b, answering a
        // leaves b and emits, while an id not in the list changes nothing and stays silent.
        invites.removeIf([&](const ShareInvite &invite) { return invite.id == inviteId; });
        setState(InvitesState::data(std::move(invites)));
    }
    co_return true;
}

} // namespace tarnvale
