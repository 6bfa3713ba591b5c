#pragma once

#include "core/async/clock.h"
#include "core/net/http_watchdog.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

class QIODevice;
class QTcpSocket;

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

// A multipart form whose one file part streams from disk.
struct AgentForm {
    QList<QPair<QByteArray, QString>> fields; // name → text value
    QByteArray fileField = "file";
    QString fileName;    // the part's file name
    QByteArray fileType; // its content type
    QString filePath;    // the content, read as the request goes out
};

// The plain HTTP/1.1 client of the sync-host agents: absolute URLs, a bearer token per request,
// nothing stored. It keeps connections to an agent alive and sends without delay, because a
// backup is thousands of small requests; bodies stream from and to disk.
class AgentClient {
public:
    static constexpr HttpTimeLimits defaultLimits{Millis(15000), Millis(600000), Millis(600000)};

    explicit AgentClient(std::shared_ptr<Clock> clock, HttpTimeLimits limits = defaultLimits);
    ~AgentClient();
    AgentClient(const AgentClient &) = delete;
    AgentClient &operator=(const AgentClient &) = delete;

    // The whole reply body.
    QCoro::Task<QByteArray> get(QUrl url, QString token);
    QCoro::Task<> post(QUrl url, QString token, AgentForm form);
    // Streams the reply body into `localPath`, which appears only complete.
    QCoro::Task<> download(QUrl url, QString token, QString localPath);

    struct Pool;
    struct Request;

private:
    // Sends and waits; a successful body goes to `sink` when given, else it is returned.
    QCoro::Task<QByteArray> exchange(std::shared_ptr<Request> request, QIODevice *sink);

    std::shared_ptr<Clock> m_clock;
    HttpTimeLimits m_limits;
    std::shared_ptr<Pool> m_pool;
};

} // namespace tarnvale
