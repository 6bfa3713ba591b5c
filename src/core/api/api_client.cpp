#include "core/api/api_client.h"

#include "core/logging/categories.h"
#include "core/net/http_watchdog.h"
#include "core/net/remembered_proxies.h"

#include <QRegularExpression>
#include <QTimeZone>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <qcoro/qcoronetworkreply.h>

#include <stdexcept>
#include <utility>

#ifndef TARNVALE_VPN_API_URL
#define TARNVALE_VPN_API_URL "https://api.tarnvale.net"
#endif

namespace tarnvale {

namespace {

using Failure = HttpOutcome::Failure;

bool isConnectionError(QNetworkReply::NetworkError error) {
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::SslHandshakeFailedError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
        return true;
    default:
        return false;
    }
}

struct DeleteLater {
    void operator()(QObject *object) const { object->deleteLater(); }
};

} // namespace

ApiClientOptions ApiClientOptions::defaults() {
    ApiClientOptions options;
    options.baseUrl = QUrl(QStringLiteral(TARNVALE_VPN_API_URL));
    return options;
}

ApiClient::ApiClient(std::shared_ptr<SecureStorage> storage, std::shared_ptr<Clock> clock, ApiClientOptions options)
    : m_storage(std::move(storage)), m_clock(std::move(clock)), m_options(std::move(options)),
      m_network(nullptr) {
    if (m_options.baseUrl.scheme() != QStringLiteral("https")) {
        throw std::logic_error("Release builds require an HTTPS VPN_API_URL.");
    }
    m_ssl = QSslConfiguration::defaultConfiguration();
    if (!m_options.extraCaCertificates.isEmpty()) {
        m_ssl.addCaCertificates(m_options.extraCaCertificates);
    }
    m_network = new QNetworkAccessManager(this);
    m_network->setAutoDeleteReplies(false);
    m_network->setProxyFactory(new RememberedProxies(m_clock)); // the manager owns it
}

ApiClient::~ApiClient() = default;

bool ApiClient::isUnauthenticatedPath(const QString &path) {
    return path == QStringLiteral("/auth/login") || path == QStringLiteral("/auth/register") ||
           path == QStringLiteral("/auth/refresh") || path == QStringLiteral("/auth/username/check");
}

QCoro::Task<ApiClient::Json> ApiClient::get(QString path, Json queryParameters) {
    const bool authenticated = !isUnauthenticatedPath(path);
    return send(Request{"GET", std::move(path), std::move(queryParameters), std::nullopt, authenticated});
}

QCoro::Task<ApiClient::Json> ApiClient::post(QString path, std::optional<OrderedJson> data) {
    const bool authenticated = !isUnauthenticatedPath(path);
    return send(Request{"POST", std::move(path), Json::object(), std::move(data), authenticated});
}

QCoro::Task<ApiClient::Json> ApiClient::put(QString path, OrderedJson data) {
    return send(Request{"PUT", std::move(path), Json::object(), std::move(data), true});
}

QCoro::Task<ApiClient::Json> ApiClient::patch(QString path, OrderedJson data) {
    return send(Request{"PATCH", std::move(path), Json::object(), std::move(data), true});
}

QCoro::Task<ApiClient::Json> ApiClient::remove(QString path) {
    return send(Request{"DELETE", std::move(path), Json::object(), std::nullopt, true});
}

QCoro::Task<ApiClient::Json> ApiClient::send(Request request) {
    const HttpOutcome outcome = co_await exchange(std::move(request));
    co_return decode(outcome.body);
}

QCoro::Task<ConditionalAnswer> ApiClient::getIfChanged(QString path, QByteArray etag, std::chrono::seconds wait) {
    const bool authenticated = !isUnauthenticatedPath(path);
    Request request{"GET", std::move(path), Json::object(), std::nullopt, authenticated};
    request.ifNoneMatch = std::move(etag);
    request.preferWait = request.ifNoneMatch.isEmpty() ? std::chrono::seconds(0) : wait;
    const HttpOutcome outcome = co_await exchange(std::move(request));
    ConditionalAnswer answer;
    answer.modified = outcome.status != 304;
    answer.etag = outcome.etag;
    answer.held = outcome.preferenceApplied.contains("wait");
    if (answer.modified) {
        answer.body = decode(outcome.body);
    }
    co_return answer;
}

QCoro::Task<HttpOutcome> ApiClient::exchange(Request request) {
    // The client may go with its registry entry while a request waits.
    QPointer self(this);
    const auto stillHere = [&self] {
        if (!self) {
            throw ApiException(0, QStringLiteral("The request was cancelled."));
        }
    };
    const std::shared_ptr<SecureStorage> storage = m_storage;
    std::optional<QString> bearer;
    if (request.authenticated) {
        bearer = co_await storage->getAccessToken();
        stillHere();
    }
    // A conditional request's 304 is the answer "still the version you have".
    const auto answered = [&request](const HttpOutcome &outcome) {
        return outcome.succeeded() ||
               (!request.ifNoneMatch.isEmpty() && outcome.failure == Failure::Other && outcome.status == 304);
    };
    HttpOutcome outcome = co_await transmit(request, bearer);
    stillHere();
    if (answered(outcome)) {
        co_return outcome;
    }
    if (!request.authenticated || outcome.status != 401 || request.path == QStringLiteral("/auth/refresh")) {
        raise(outcome);
    }
    // The refused token is cured by a token another process of this user stored meanwhile (it
    // refreshed, so the one we sent was replaced), or else by one refresh of our own. Only a
    // store that keeps changing brings another round.
    bool refreshed = false;
    for (int round = 0; round < 3; ++round) {
        storage->reloadSecrets();
        std::optional<QString> next = co_await storage->getAccessToken();
        stillHere();
        if (!next || next->isEmpty() || next == bearer) {
            if (refreshed) {
                // A token fresh from the refresh was refused: the session is gone.
                const bool cleared = co_await clearTokensIfStill(bearer);
                stillHere();
                if (cleared) {
                    raise(outcome);
                }
                continue;
            }
            refreshed = true;
            next = co_await refreshAccessToken();
            stillHere();
            if (!next) {
                raise(outcome); // refused: the tokens are cleared
            }
        }
        bearer = next;
        outcome = co_await transmit(request, bearer);
        stillHere();
        if (answered(outcome)) {
            co_return outcome;
        }
        if (outcome.status != 401) {
            raise(outcome); // a failure of its own, which says nothing about the tokens
        }
    }
    raise(outcome);
}

QCoro::Task<HttpOutcome> ApiClient::transmit(Request request, std::optional<QString> bearer) {
    QUrl url = QUrl::fromEncoded(
        (m_options.baseUrl.toString(QUrl::FullyEncoded | QUrl::StripTrailingSlash) + request.path).toUtf8(),
        QUrl::StrictMode);
    if (request.query.is_object() && !request.query.empty()) {
        // Every byte outside the unreserved set is escaped: QUrlQuery would leave "+" as it is,
        // and servers read a bare "+" as a space.
        QByteArray query;
        for (const auto &[key, value] : request.query.items()) {
            if (!query.isEmpty()) {
                query += '&';
            }
            query += QUrl::toPercentEncoding(QString::fromStdString(key)) + '=' +
                     QUrl::toPercentEncoding(json::textForm(value));
        }
        url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    }

    QNetworkRequest http(url);
    http.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    http.setRawHeader("Accept", "application/json");
    // The answers are small JSON: decompressing them (a fresh decoder per answer) cost more CPU
    // than it saved, every 3 seconds.
    http.setRawHeader("Accept-Encoding", "identity");
    if (!request.ifNoneMatch.isEmpty()) {
        http.setRawHeader("If-None-Match", request.ifNoneMatch);
        if (request.preferWait.count() > 0) {
            http.setRawHeader("Prefer", "wait=" + QByteArray::number(qint64(request.preferWait.count())));
        }
    }
    if (bearer && !bearer->isEmpty()) {
        http.setRawHeader("Authorization", "Bearer " + bearer->toUtf8());
    }
    // A redirect elsewhere would carry the bearer token (or a re-posted refresh token) to
    // another host: only same-origin redirects are followed.
    http.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    http.setSslConfiguration(m_ssl);
    http.setTransferTimeout(0); // our own watchdog tells the phases apart

    const QByteArray payload = request.body ? QByteArray::fromStdString(request.body->dump()) : QByteArray();
    std::unique_ptr<QNetworkReply, DeleteLater> reply(
        m_network->sendCustomRequest(http, request.verb, payload));

    HttpWatchdog watchdog(*m_clock,
                          HttpTimeLimits{m_options.connectTimeout, m_options.sendTimeout, m_options.receiveTimeout},
                          reply.get(), !payload.isEmpty());
    co_await qCoro(reply.get()).waitForFinished(std::chrono::milliseconds(-1));
    const std::optional<HttpPhase> expired = watchdog.finish();

    HttpOutcome outcome;
    if (expired) {
        outcome.failure = *expired == HttpPhase::Connect ? Failure::ConnectTimeout
                          : *expired == HttpPhase::Send  ? Failure::SendTimeout
                                                         : Failure::ReceiveTimeout;
        co_return outcome;
    }
    // Network-layer failures (codes below 200) win over a status line that may have arrived
    // before the connection broke: a cut-off answer is not an answer.
    // A refused redirect is an answer like any other failing status.
    const bool refusedRedirect = reply->error() == QNetworkReply::InsecureRedirectError;
    const bool transportFailed =
        reply->error() != QNetworkReply::NoError && reply->error() < 200 && !refusedRedirect;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && !transportFailed) {
        outcome.status = status.toInt();
        outcome.body = reply->readAll();
        outcome.retryAfterHeader = reply->rawHeader("retry-after");
        outcome.etag = reply->rawHeader("etag");
        outcome.preferenceApplied = reply->rawHeader("preference-applied");
        if (!outcome.succeeded()) {
            outcome.failure = Failure::Other;
            outcome.transportMessage = QStringLiteral("Request failed with status code %1").arg(outcome.status);
        }
        co_return outcome;
    }
    outcome.failure = isConnectionError(reply->error()) ? Failure::Connection : Failure::Other;
    outcome.transportMessage = reply->errorString();
    co_return outcome;
}

QCoro::Task<std::optional<QString>> ApiClient::refreshAccessToken() {
    QPointer self(this);
    auto start = [this] { return performTokenRefresh(); };
    const Refreshed refreshed = co_await m_refresh.run(start);
    if (refreshed.signOutUnreported && std::exchange(*refreshed.signOutUnreported, false) && self) {
        emit signedOutByBackend();
    }
    co_return refreshed.accessToken;
}

namespace {

// Between two looks at the refresh lock while another process refreshes.
constexpr Millis refreshLockRetry{50};
// Beyond the receive time-out, for its holder to store what it got.
constexpr Millis refreshLockGrace{5000};

// An answer about the refresh token itself. Anything else (no answer, a 5xx, a 429, a
// redirect) leaves the token as good as it was.
bool refusesRefreshToken(const HttpOutcome &outcome) {
    return outcome.failure == Failure::Other &&
           (outcome.status == 400 || outcome.status == 401 || outcome.status == 403);
}

bool isUsableToken(const std::optional<QString> &token) { return token && !token->isEmpty(); }

} // namespace

QCoro::Task<std::unique_ptr<FileLock>> ApiClient::takeRefreshLock() {
    const QString path = m_storage->refreshLockPath();
    if (path.isEmpty()) {
        co_return std::unique_ptr<FileLock>();
    }
    QPointer self(this);
    const std::shared_ptr<Clock> clock = m_clock;
    const Stopwatch waiting(*clock);
    const Millis patience = m_options.receiveTimeout + refreshLockGrace;
    while (true) {
        try {
            std::unique_ptr<FileLock> lock = FileLock::take(path);
            if (lock) {
                co_return std::move(lock);
            }
        } catch (const std::runtime_error &e) {
            // The compare-and-set after a refused refresh still keeps another process's pair.
            qCWarning(lcApiClient) << "refreshing without the refresh lock:" << e.what();
            co_return std::unique_ptr<FileLock>();
        }
        if (waiting.elapsed() >= patience) {
            qCWarning(lcApiClient) << "the refresh lock is still held after" << patience.count()
                                   << "ms; refreshing without it";
            co_return std::unique_ptr<FileLock>();
        }
        // Polled on the event loop, which the app's window shares: never a blocking wait.
        co_await clock->sleep(refreshLockRetry);
        if (!self) {
            co_return std::unique_ptr<FileLock>();
        }
    }
}

QCoro::Task<bool> ApiClient::clearTokensIfStill(std::optional<QString> refused) {
    QPointer self(this);
    const std::shared_ptr<SecureStorage> storage = m_storage;
    std::unique_ptr<FileLock> lock = co_await takeRefreshLock();
    storage->reloadSecrets();
    const std::optional<QString> stored = co_await storage->getAccessToken();
    if (isUsableToken(stored) && stored != refused) {
        co_return false;
    }
    co_await storage->clearTokens();
    lock.reset(); // whoever hears of the sign-out may call the backend again at once
    if (self) {
        emit signedOutByBackend();
    }
    co_return true;
}

QCoro::Task<ApiClient::Refreshed> ApiClient::performTokenRefresh() {
    QPointer self(this);
    const auto signedOut = [] { return Refreshed{std::nullopt, std::make_shared<bool>(true)}; };
    const std::shared_ptr<SecureStorage> storage = m_storage;
    // What this process would refresh with.
    const std::optional<QString> known = co_await storage->getRefreshToken();
    // Refresh and store as one step for every process sharing the tokens: a second process
    // refreshing with the same single-use token would be refused.
    const std::unique_ptr<FileLock> lock = co_await takeRefreshLock();
    if (!self) {
        co_return Refreshed{};
    }
    storage->reloadSecrets();
    const std::optional<QString> refreshToken = co_await storage->getRefreshToken();
    if (!isUsableToken(refreshToken)) {
        co_await storage->clearTokens(); // an access token alone cannot be renewed
        co_return signedOut();
    }
    if (refreshToken != known) {
        // Another process refreshed while this one waited: its pair is the valid one.
        std::optional<QString> stored = co_await storage->getAccessToken();
        if (isUsableToken(stored)) {
            co_return Refreshed{stored, nullptr};
        }
    }
    if (!self) {
        co_return Refreshed{};
    }
    const OrderedJson body = {{"refresh_token", refreshToken->toStdString()}};
    // Named first: g++ 12 mis-destroys braced temporaries inside a co_await expression.
    Request refresh{"POST", QStringLiteral("/auth/refresh"), Json::object(), body, false};
    const HttpOutcome outcome = co_await transmit(std::move(refresh), std::nullopt);
    if (outcome.succeeded()) {
        Json answer;
        try {
            answer = decode(outcome.body);
        } catch (const json::FormatError &) {
            answer = nullptr;
        }
        const auto textAt = [&answer](const char *key) {
            if (!answer.is_object() || !answer.contains(key) || answer[key].is_null()) {
                return QString();
            }
            return json::textForm(answer[key]);
        };
        const QString accessToken = textAt("access_token");
        const QString newRefreshToken = textAt("refresh_token");
        if (!accessToken.isEmpty() && !newRefreshToken.isEmpty()) {
            // Stored even when the client went meanwhile: the old refresh token is used up.
            co_await storage->saveTokens(accessToken, newRefreshToken);
            co_return Refreshed{accessToken, nullptr};
        }
        // An answer without both tokens counts as a refusal.
    } else if (!refusesRefreshToken(outcome)) {
        if (!self) {
            throw ApiException(0, QStringLiteral("The request was cancelled."));
        }
        raise(outcome); // the tokens stay for the next try
    }
    // Refused. Another process that went on without the lock may have stored a new pair since:
    // only the refused token is cleared.
    storage->reloadSecrets();
    const std::optional<QString> stored = co_await storage->getRefreshToken();
    if (isUsableToken(stored) && stored != refreshToken) {
        std::optional<QString> theirs = co_await storage->getAccessToken();
        co_return Refreshed{theirs, nullptr};
    }
    co_await storage->clearTokens();
    co_return signedOut();
}

ApiClient::Json ApiClient::decode(const QByteArray &body) {
    if (body.trimmed().isEmpty()) {
        return nullptr;
    }
    std::optional<Json> value = json::parseUntrusted(std::string_view(body.constData(), size_t(body.size())));
    if (!value) {
        return Json(body.toStdString()); // not JSON: hand over the text
    }
    return std::move(*value);
}

void ApiClient::raise(const HttpOutcome &outcome) const {
    throw toApiException(outcome, m_options.baseUrl.host(), m_clock->now());
}

namespace {

// An HTTP date (IMF-fixdate or one of the two obsolete forms HTTP still allows), always UTC.
// Read field by field: parsing through local time would shift it, or lose it in a DST gap.
std::optional<QDateTime> parseHttpDate(const QString &text) {
    static const QRegularExpression imfFixdate(
        QStringLiteral(R"(^[A-Za-z]{3}, (\d{2}) ([A-Za-z]{3}) (\d{4}) (\d{2}):(\d{2}):(\d{2}) GMT$)"));
    static const QRegularExpression rfc850(
        QStringLiteral(R"(^[A-Za-z]+, (\d{2})-([A-Za-z]{3})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) GMT$)"));
    static const QRegularExpression asctime(
        QStringLiteral(R"(^[A-Za-z]{3} ([A-Za-z]{3}) +(\d{1,2}) (\d{2}):(\d{2}):(\d{2}) (\d{4})$)"));
    static const QStringList months = {QStringLiteral("Jan"), QStringLiteral("Feb"), QStringLiteral("Mar"),
                                       QStringLiteral("Apr"), QStringLiteral("May"), QStringLiteral("Jun"),
                                       QStringLiteral("Jul"), QStringLiteral("Aug"), QStringLiteral("Sep"),
                                       QStringLiteral("Oct"), QStringLiteral("Nov"), QStringLiteral("Dec")};
    int day = 0;
    int year = 0;
    QString month;
    QRegularExpressionMatch m;
    int timeAt = 4;
    if (m = imfFixdate.match(text); m.hasMatch()) {
        day = m.captured(1).toInt();
        month = m.captured(2);
        year = m.captured(3).toInt();
    } else if (m = rfc850.match(text); m.hasMatch()) {
        day = m.captured(1).toInt();
        month = m.captured(2);
        const int shortYear = m.captured(3).toInt();
        year = shortYear < 70 ? 2000 + shortYear : 1900 + shortYear;
    } else if (m = asctime.match(text); m.hasMatch()) {
        month = m.captured(1);
        day = m.captured(2).toInt();
        year = m.captured(6).toInt();
        timeAt = 3;
    } else {
        return std::nullopt;
    }
    const int monthNumber = int(months.indexOf(month)) + 1;
    const QDate date(year, monthNumber, day);
    const QTime time(m.captured(timeAt).toInt(), m.captured(timeAt + 1).toInt(), m.captured(timeAt + 2).toInt());
    if (monthNumber == 0 || !date.isValid() || !time.isValid()) {
        return std::nullopt;
    }
    return QDateTime(date, time, QTimeZone::utc());
}

} // namespace

std::optional<Millis> parseRetryAfter(const QByteArray &header, const QDateTime &now) {
    const QByteArray text = header.trimmed();
    if (text.isEmpty()) {
        return std::nullopt;
    }
    bool isNumber = false;
    const qint64 seconds = text.toLongLong(&isNumber);
    if (isNumber) {
        return seconds >= 0 ? std::optional(Millis(seconds * 1000)) : std::nullopt;
    }
    const std::optional<QDateTime> when = parseHttpDate(QString::fromLatin1(text));
    if (!when) {
        return std::nullopt;
    }
    return Millis(std::max<qint64>(0, now.msecsTo(*when)));
}

ApiException toApiException(const HttpOutcome &outcome, const QString &host, const QDateTime &now) {
    const std::optional<Millis> retryAfter = parseRetryAfter(outcome.retryAfterHeader, now);
    const int status = outcome.status;
    auto make = [&](const QString &message) { return ApiException(status, message, retryAfter); };

    if (status == 429) {
        const qint64 seconds = retryAfter ? retryAfter->count() / 1000 : 0;
        const QString wait = seconds >= 1 ? QStringLiteral("%1 seconds").arg(seconds) : QStringLiteral("a moment");
        return make(QStringLiteral("Too many attempts. Wait %1 and try again.").arg(wait));
    }
    switch (outcome.failure) {
    case Failure::ConnectTimeout:
        return make(QStringLiteral("Timed out while connecting to the VPN server at %1.").arg(host));
    case Failure::SendTimeout:
        return make(QStringLiteral("Timed out while sending data to the VPN server at %1.").arg(host));
    case Failure::ReceiveTimeout:
        return make(QStringLiteral("Timed out while waiting for a response from the VPN server at %1.").arg(host));
    case Failure::Connection:
        qCWarning(lcApiClient) << "HTTP connection error" << outcome.transportMessage;
        if (!outcome.transportMessage.isEmpty()) {
            return make(QStringLiteral("Unable to reach the VPN server at %1. %2").arg(host, outcome.transportMessage));
        }
        return make(QStringLiteral("Unable to reach the VPN server at %1. Check your connection and try again.").arg(host));
    default:
        break;
    }
    if (status == 405) {
        return make(QStringLiteral(
            "This server does not support that action yet. Rebuild or redeploy the backend and try again."));
    }
    std::optional<json::Json> body;
    try {
        body = json::parseUntrusted(std::string_view(outcome.body.constData(), size_t(outcome.body.size())));
    } catch (const json::FormatError &) {
        // Too deep to read safely: no message of its own.
    }
    if (body && body->is_object()) {
        for (const char *key : {"message", "error"}) {
            if (const auto it = body->find(key); it != body->end() && !it->is_null()) {
                return make(json::textForm(*it));
            }
        }
    }
    return make(outcome.transportMessage.isEmpty() ? QStringLiteral("Unknown error") : outcome.transportMessage);
}

} // namespace tarnvale
