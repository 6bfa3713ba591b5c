#pragma once

#include "core/async/clock.h"
#include "core/net/http_watchdog.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <memory>
#include <stdexcept>

#include <qcoro/qcorotask.h>

class QHttpMultiPart;
class QIODevice;
class QNetworkAccessManager;
class QNetworkRequest;

namespace tarnvale {

// A failed request to a sync-host agent: no answer, or a status outside 200–299.
class AgentHttpError : public std::runtime_error {
public:
    AgentHttpError(int status, QByteArray body, const QString &description)
        : std::runtime_error(description.toStdString()), m_status(status), m_body(std::move(body)),
          m_description(description) {}

    [[nodiscard]] int status() const { return m_status; } // 0 without an answer
    [[nodiscard]] const QByteArray &body() const { return m_body; }
    [[nodiscard]] const QString &description() const { return m_description; }
    // The agent's own `message` (else `error`) from a JSON object body, else the description.
    [[nodiscard]] QString message() const;

private:
    int m_status;
    QByteArray m_body;
    QString m_description;
};

// The plain HTTP client of the sync-host agents: absolute URLs, a bearer token per request,
// nothing stored. Bodies stream from and to disk.
class AgentClient {
public:
    static constexpr HttpTimeLimits defaultLimits{Millis(15000), Millis(600000), Millis(600000)};

    explicit AgentClient(std::shared_ptr<Clock> clock, HttpTimeLimits limits = defaultLimits);
    ~AgentClient();
    AgentClient(const AgentClient &) = delete;
    AgentClient &operator=(const AgentClient &) = delete;

    // The whole reply body.
    QCoro::Task<QByteArray> get(QUrl url, QString token);
    // Posts the form; it is deleted with the request.
    QCoro::Task<> post(QUrl url, QString token, QHttpMultiPart *form);
    // Streams the reply body into `localPath`, which appears only complete.
    QCoro::Task<> download(QUrl url, QString token, QString localPath);

private:
    // Sends and waits; a successful body goes to `sink` when given, else it is returned.
    QCoro::Task<QByteArray> exchange(QNetworkRequest request, QHttpMultiPart *form, QIODevice *sink);

    std::shared_ptr<Clock> m_clock;
    HttpTimeLimits m_limits;
    std::unique_ptr<QNetworkAccessManager> m_network;
};

} // namespace tarnvale
