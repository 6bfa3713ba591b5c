#pragma once

#include "core/async/clock.h"
#include "core/net/http_watchdog.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

#include <sys/stat.h>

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

// Stops the agent exchanges of a run at once, and tells the run to stop starting new ones.
class CancelToken : public QObject {
    Q_OBJECT
public:
    void cancel() {
        if (!m_cancelled.exchange(true)) {
            emit cancelled();
        }
    }
    // Safe to ask from a worker thread.
    [[nodiscard]] bool isCancelled() const { return m_cancelled; }

signals:
    void cancelled();

private:
    std::atomic<bool> m_cancelled = false;
};

// How long a whole exchange may take, however steadily the agent trickles: `base` plus the time
// the bytes moved so far need at `minBytesPerSecond`. A transfer at least that fast never ends.
struct AgentDeadline {
    Millis base{900000};
    qint64 minBytesPerSecond = 16 * 1024;
};

// A multipart form whose one file part streams from disk.
struct AgentForm {
    QList<QPair<QByteArray, QString>> fields; // name → text value
    QByteArray fileField = "file";
    QString fileName;    // the part's file name
    QByteArray fileType; // its content type
    QString filePath;    // the content, read as the request goes out
    std::optional<QByteArray> content; // or, when given, the whole content of a small file read before
};

// A small file read whole: its bytes, and its status taken once they were read.
struct SmallFileRead {
    QByteArray bytes;
    struct stat status {};
};

// Reads a regular file of `expectedSize` bytes (at most AgentClient::inlineLimit) in one read;
// none when it cannot be read or is not of that size now (an upload then reads it itself and
// reports why).
std::optional<SmallFileRead> readSmallFile(const QString &path, qint64 expectedSize);

// The plain HTTP/1.1 client of the sync-host agents: absolute URLs, a bearer token per request,
// nothing stored. It keeps connections to an agent alive and sends without delay, because a
// backup is thousands of small requests; bodies stream from and to disk.
class AgentClient {
public:
    static constexpr HttpTimeLimits defaultLimits{Millis(15000), Millis(600000), Millis(600000)};
    // A body held in memory (a tree, a picture for a thumbnail) is refused past this size.
    static constexpr qint64 defaultMaxBody = 64LL * 1024 * 1024;
    // A file up to this size is read whole before its upload and leaves in one write.
    static constexpr qint64 inlineLimit = 256 * 1024;

    explicit AgentClient(std::shared_ptr<Clock> clock, HttpTimeLimits limits = defaultLimits,
                         AgentDeadline deadline = {});
    ~AgentClient();
    AgentClient(const AgentClient &) = delete;
    AgentClient &operator=(const AgentClient &) = delete;

    // The whole reply body, at most `maxBody` bytes. A cancelled exchange fails at once.
    QCoro::Task<QByteArray> get(QUrl url, QString token, qint64 maxBody = defaultMaxBody,
                                std::shared_ptr<CancelToken> cancel = {});
    QCoro::Task<> post(QUrl url, QString token, AgentForm form, std::shared_ptr<CancelToken> cancel = {});
    // Streams the reply body into `localPath`, which appears only complete.
    QCoro::Task<> download(QUrl url, QString token, QString localPath, std::shared_ptr<CancelToken> cancel = {});

    struct Pool;
    struct Request;

private:
    // Sends and waits; a successful body goes to `sink` when given, else it is returned.
    QCoro::Task<QByteArray> exchange(std::shared_ptr<Request> request, QIODevice *sink, qint64 maxBody,
                                     std::shared_ptr<CancelToken> cancel);

    std::shared_ptr<Clock> m_clock;
    HttpTimeLimits m_limits;
    AgentDeadline m_deadline;
    std::shared_ptr<Pool> m_pool;
    // The request line and headers of the last upload, kept for the next one to the same place.
    QUrl m_postUrl;
    QString m_postToken;
    QByteArray m_postHead;
};

} // namespace tarnvale
