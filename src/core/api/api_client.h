#pragma once

#include "core/api/api_exception.h"
#include "core/async/clock.h"
#include "core/async/shared_result.h"
#include "core/json/reader.h"
#include "core/storage/file_lock.h"
#include "core/storage/secure_storage.h"

#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace tarnvale {

struct ApiClientOptions {
    QUrl baseUrl;
    // Extra trusted roots (a local CA for the dev backend); verification always stays on.
    QList<QSslCertificate> extraCaCertificates;
    Millis connectTimeout{15000};
    Millis sendTimeout{15000};
    Millis receiveTimeout{15000};

    // The build's VPN_API_URL.
    static ApiClientOptions defaults();
};

// What one HTTP exchange came to, before it is judged.
struct HttpOutcome {
    enum class Failure { None, ConnectTimeout, SendTimeout, ReceiveTimeout, Connection, Other };
    int status = 0; // 0 without an answer
    QByteArray body;
    QByteArray retryAfterHeader;
    QByteArray etag;
    QByteArray preferenceApplied;
    Failure failure = Failure::None;
    QString transportMessage; // the socket's or HTTP layer's own message

    [[nodiscard]] bool succeeded() const { return failure == Failure::None && status >= 200 && status < 300; }
};

// A GET that names the version the caller has (its ETag). The backend answers at once when the
// resource is another version; when asked to wait, it may hold the request until it changes.
struct ConditionalAnswer {
    bool modified = true;
    QByteArray etag;    // empty when the backend sends none
    bool held = false;  // the backend said it honoured the wait
    json::Json body;    // null when not modified
};

// Parses a retry-after header: whole seconds or an HTTP date (relative to `now`).
std::optional<Millis> parseRetryAfter(const QByteArray &header, const QDateTime &now);
// Turns a failed exchange into the error the user sees.
ApiException toApiException(const HttpOutcome &outcome, const QString &host, const QDateTime &now);

// The one gateway to the backend: attaches the bearer token, refreshes it once on a 401 (one
// refresh at a time for the whole app, and for every process of the user that shares its
// tokens) and turns every failure into an ApiException.
class ApiClient : public QObject {
    Q_OBJECT
public:
    using Json = json::Json;
    using OrderedJson = json::OrderedJson;

    ApiClient(std::shared_ptr<SecureStorage> storage, std::shared_ptr<Clock> clock,
              ApiClientOptions options = ApiClientOptions::defaults());
    ~ApiClient() override;

    // The decoded answer body (null for an empty answer).
    QCoro::Task<Json> get(QString path, Json queryParameters = Json::object());
    QCoro::Task<Json> post(QString path, std::optional<OrderedJson> data = std::nullopt);
    QCoro::Task<Json> put(QString path, OrderedJson data);
    QCoro::Task<Json> patch(QString path, OrderedJson data);
    QCoro::Task<Json> remove(QString path);

    // `etag` empty: a plain GET that also returns the answer's ETag. Otherwise a conditional
    // GET (304 is an answer, not a failure) asking the backend to wait up to `wait` for a change.
    QCoro::Task<ConditionalAnswer> getIfChanged(QString path, QByteArray etag = {},
                                                std::chrono::seconds wait = std::chrono::seconds(0));

    // Typed variants: `fromJson` is applied to the decoded answer; its errors pass unchanged.
    template<typename T>
    QCoro::Task<T> get(QString path, Json queryParameters, std::function<T(const Json &)> fromJson) {
        const Json body = co_await get(std::move(path), std::move(queryParameters));
        co_return fromJson(body);
    }
    template<typename T>
    QCoro::Task<T> post(QString path, std::optional<OrderedJson> data, std::function<T(const Json &)> fromJson) {
        const Json body = co_await post(std::move(path), std::move(data));
        co_return fromJson(body);
    }
    template<typename T>
    QCoro::Task<T> put(QString path, OrderedJson data, std::function<T(const Json &)> fromJson) {
        const Json body = co_await put(std::move(path), std::move(data));
        co_return fromJson(body);
    }
    template<typename T>
    QCoro::Task<T> patch(QString path, OrderedJson data, std::function<T(const Json &)> fromJson) {
        const Json body = co_await patch(std::move(path), std::move(data));
        co_return fromJson(body);
    }

    // A fresh access token (ours, or one another process stored while we waited for the lock),
    // or none when the backend refused the refresh token (the tokens are then cleared).
    // Raises an ApiException, and keeps the tokens, when the backend gave no answer about the
    // token (no answer, a 5xx, a 429). Concurrent callers share one refresh.
    QCoro::Task<std::optional<QString>> refreshAccessToken();

    [[nodiscard]] const QUrl &baseUrl() const { return m_options.baseUrl; }
    [[nodiscard]] static bool isUnauthenticatedPath(const QString &path);

signals:
    // The backend refused this account's tokens and no refresh could cure it: they are cleared,
    // and whoever holds the sign-in treats it as a sign-out.
    void signedOutByBackend();

private:
    struct Request {
        QByteArray verb;
        QString path;
        Json query;
        std::optional<OrderedJson> body;
        bool authenticated = true;
        QByteArray ifNoneMatch{};
        std::chrono::seconds preferWait{0};
    };

    QCoro::Task<Json> send(Request request);
    // The exchange with the token refreshed as needed: an answer that counts as success, or raised.
    QCoro::Task<HttpOutcome> exchange(Request request);
    QCoro::Task<HttpOutcome> transmit(Request request, std::optional<QString> bearer);
    // A refresh's outcome, shared by every caller waiting for it.
    struct Refreshed {
        std::optional<QString> accessToken;
        // Set when the refresh cleared refused tokens: the first caller to see it reports the
        // sign-out, after the refresh (and its lock) are done, so a handler may call us again.
        std::shared_ptr<bool> signOutUnreported;
    };
    QCoro::Task<Refreshed> performTokenRefresh();
    // The refresh lock of the tokens' store, waited for on the clock for about one receive
    // time-out (its holder is refreshing); none when the store has none, or after that wait.
    QCoro::Task<std::unique_ptr<FileLock>> takeRefreshLock();
    // Clears the tokens, and says so, when the store still holds `refused`; false when another
    // process stored another access token meanwhile.
    QCoro::Task<bool> clearTokensIfStill(std::optional<QString> refused);
    [[noreturn]] void raise(const HttpOutcome &outcome) const;
    static Json decode(const QByteArray &body);

    std::shared_ptr<SecureStorage> m_storage;
    std::shared_ptr<Clock> m_clock;
    ApiClientOptions m_options;
    QSslConfiguration m_ssl;
    QNetworkAccessManager *m_network;
    SingleFlight<Refreshed> m_refresh;
};

} // namespace tarnvale
