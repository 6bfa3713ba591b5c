#include "features/filesync/services/agent_client.h"

#include "core/json/reader.h"

#include <QFile>
#include <QPointer>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTcpSocket>

#include <algorithm>
#include <cerrno>
#include <coroutine>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvale {

namespace {

// An error body is read only this far; it is a message, never a file.
constexpr qint64 errorBodyLimit = 64 * 1024;
constexpr qint64 chunkSize = AgentClient::inlineLimit;
constexpr qint64 writeAhead = 1024 * 1024;
constexpr int idlePerAgent = 8;

QByteArray quoted(const QString &text) {
    // Quotes and line breaks in a name cannot end the header.
    QByteArray bytes = text.toUtf8();
    bytes.replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");
    return bytes;
}

QString hostOf(const QUrl &url) { return url.host() + u':' + QString::number(url.port(80)); }

} // namespace

QString AgentHttpError::message() const {
    try {
        const std::optional<json::Json> body =
            json::parseUntrusted(std::string_view(m_body.constData(), size_t(m_body.size())));
        if (body && body->is_object()) {
            for (const char *key : {"message", "error"}) {
                if (const auto it = body->find(key); it != body->end() && !it->is_null()) {
                    return json::textForm(*it);
                }
            }
        }
    } catch (const json::FormatError &) {
        // Too deep to read: the description stands.
    }
    return m_description;
}

class AgentExchange;

// Idle kept-alive connections per agent address, and the exchanges that ended and wait for their
// coroutines to be resumed.
struct AgentClient::Pool {
    QHash<QString, QList<QTcpSocket *>> idle;
    // One posted call resumes every exchange that ended since the event loop last turned: the
    // answers read in one turn then wake the loop once, not once each.
    QList<AgentExchange *> ended;
    bool resumePosted = false;
    QObject context; // receives that call, and takes it along when the pool goes
    std::weak_ptr<Pool> self;

    void resumeLater(AgentExchange *exchange);
    void forget(AgentExchange *exchange) { ended.removeOne(exchange); }

    ~Pool() {
        for (const auto &sockets : std::as_const(idle)) {
            qDeleteAll(sockets);
        }
    }
    QTcpSocket *take(const QString &key) {
        auto it = idle.find(key);
        while (it != idle.end() && !it->isEmpty()) {
            QTcpSocket *socket = it->takeLast();
            // Anything the agent sent while the connection sat idle would be read as an answer.
            if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0) {
                return socket;
            }
            socket->deleteLater();
        }
        return nullptr;
    }
    void give(const QString &key, QTcpSocket *socket) {
        QList<QTcpSocket *> &sockets = idle[key];
        if (sockets.size() >= idlePerAgent) {
            socket->deleteLater();
            return;
        }
        QObject::disconnect(socket, nullptr, nullptr, nullptr);
        sockets.append(socket);
    }
};

struct AgentClient::Request {
    QUrl url;
    QByteArray head;           // request line, headers and the body before the file (or the whole request)
    QString filePath;          // streamed after the head, if any
    bool fileInline = false;   // the head holds the whole small file and what follows it
    qint64 fileSize = 0;
    QByteArray epilogue;       // body bytes after a streamed file
};

// One request on one connection, driven by the socket's signals; always ends, and resumes its waiter.
class AgentExchange : public QObject {
    Q_OBJECT
public:
    struct Result {
        int status = 0;
        QByteArray body;
        std::optional<QString> failure;
        bool reusable = false;
        bool answered = false; // some of the answer arrived
        bool cancelled = false;
    };

    AgentExchange(AgentClient::Pool &pool, QTcpSocket *socket, const AgentClient::Request &request, QIODevice *sink,
                  Clock &clock, HttpTimeLimits limits, AgentDeadline deadline, qint64 maxBody, CancelToken *cancel)
        : m_pool(pool), m_socket(socket), m_request(request), m_sink(sink), m_clock(clock), m_limits(limits),
          m_overall(deadline), m_maxBody(maxBody), m_cancel(cancel), m_started(clock.monotonic()) {}
    ~AgentExchange() override { m_pool.forget(this); }
    AgentExchange(const AgentExchange &) = delete;
    AgentExchange &operator=(const AgentExchange &) = delete;

    void resumeWaiter() {
        if (m_waiting) {
            std::exchange(m_waiting, {}).resume();
        }
    }

    void start() {
        if (m_cancel) {
            if (m_cancel->isCancelled()) {
                return cancelled();
            }
            connect(m_cancel, &CancelToken::cancelled, this, &AgentExchange::cancelled);
        }
        connect(m_socket, &QTcpSocket::connected, this, &AgentExchange::send);
        connect(m_socket, &QTcpSocket::bytesWritten, this, &AgentExchange::pump);
        connect(m_socket, &QTcpSocket::readyRead, this, &AgentExchange::receive);
        connect(m_socket, &QTcpSocket::disconnected, this, &AgentExchange::closed);
        connect(m_socket, &QTcpSocket::errorOccurred, this, [this] { closed(); });
        if (m_socket->state() == QAbstractSocket::ConnectedState) {
            send();
        } else {
            m_fresh = true;
            arm(HttpPhase::Connect);
            m_socket->connectToHost(m_request.url.host(), static_cast<quint16>(m_request.url.port(80)));
        }
    }

    Result result;
    [[nodiscard]] bool done() const { return m_done; }

    // Waits for the end of the exchange. One posted call resumes the waiting coroutine; awaiting
    // a signal would take a second turn of the event loop per request.
    auto operator co_await() {
        struct Awaiter {
            AgentExchange &exchange;
            [[nodiscard]] bool await_ready() const { return exchange.m_done; }
            void await_suspend(std::coroutine_handle<> waiting) { exchange.m_waiting = waiting; }
            void await_resume() const {}
        };
        return Awaiter{*this};
    }

private:
    void send() {
        if (m_sending || m_done) {
            return;
        }
        m_sending = true;
        if (m_fresh) {
            m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1); // stays set while kept alive
        }
        if (!m_request.filePath.isEmpty()) {
            m_file = std::make_unique<QFile>(m_request.filePath);
            if (!m_file->open(QIODevice::ReadOnly)) {
                return fail(QStringLiteral("Cannot read %1: %2").arg(m_request.filePath, m_file->errorString()));
            }
        }
        arm(HttpPhase::Send);
        if (m_request.fileInline) {
            // A small request leaves in one write, so in as few packets as it can.
            m_fileSent = m_request.fileSize;
            m_epilogueQueued = true;
        }
        if (!write(m_request.head)) {
            return;
        }
        pump();
    }

    // Out now, straight to the socket while nothing waits in the socket's queue: a queued write
    // switches the write notifier on and off again, which wakes the event loop twice per small
    // request. What the socket does not take waits in the queue, in order. False when the
    // connection failed (and the exchange with it).
    bool write(const QByteArray &bytes) {
        const char *data = bytes.constData();
        qint64 left = bytes.size();
        const qintptr fd = m_socket->socketDescriptor();
        while (left > 0 && fd >= 0 && m_socket->bytesToWrite() == 0) {
            const ssize_t n = ::send(static_cast<int>(fd), data, static_cast<size_t>(left), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            }
            if (n < 0) {
                const int error = errno;
                fail(QStringLiteral("Unable to reach the sync host at %1. %2").arg(hostOf(m_request.url), qt_error_string(error)));
                return false;
            }
            data += n;
            left -= n;
        }
        if (left > 0) {
            m_socket->write(data, left);
        }
        return true;
    }

    void pump() {
        if (!m_sending || m_done || m_sent) {
            return;
        }
        while (m_fileSent < m_request.fileSize && m_socket->bytesToWrite() < writeAhead) {
            const QByteArray chunk = m_file->read(std::min(chunkSize, m_request.fileSize - m_fileSent));
            if (chunk.isEmpty()) {
                return fail(QStringLiteral("%1 changed while it was being sent.").arg(m_request.filePath));
            }
            m_fileSent += chunk.size();
            if (!write(chunk)) {
                return;
            }
        }
        if (m_fileSent < m_request.fileSize) {
            return;
        }
        if (!m_epilogueQueued) {
            m_epilogueQueued = true;
            if (!write(m_request.epilogue)) {
                return;
            }
        }
        if (m_socket->bytesToWrite() == 0) {
            m_sent = true;
            if (!result.answered) {
                arm(HttpPhase::Receive);
            }
        }
    }

    void receive() {
        if (m_done) {
            return;
        }
        result.answered = true;
        arm(HttpPhase::Receive);
        m_buffer += m_socket->readAll();
        while (result.status == 0) {
            const qsizetype end = m_buffer.indexOf("\r\n\r\n");
            if (end < 0) {
                if (m_buffer.size() > errorBodyLimit) {
                    return malformed();
                }
                return;
            }
            if (!parseHead(m_buffer.left(end))) {
                return malformed();
            }
            m_buffer.remove(0, end + 4);
            if (result.status < 200) {
                if (result.status == 101) {
                    return malformed(); // nothing here switches protocols
                }
                // An interim answer (100 Continue and the like): the real one follows.
                result.status = 0;
                m_length.reset();
                m_chunked = false;
                continue;
            }
            if (result.status == 204 || result.status == 304) {
                // These never carry a body, whatever their headers say.
                m_length = 0;
                m_chunked = false;
            }
            if (!m_length && !m_chunked) {
                m_keepAlive = false; // the body ends with the connection
            }
            const bool success = result.status >= 200 && result.status < 300;
            if (success && !m_sink && m_length && *m_length > m_maxBody) {
                return tooLarge();
            }
        }
        if (m_chunked) {
            decodeChunks();
        } else if (m_length) {
            // More than announced is a broken or hostile agent: nothing of this answer is kept, and
            // the connection (whose next answer would start inside these bytes) is dropped.
            if (m_buffer.size() > *m_length - m_received) {
                return fail(QStringLiteral("The sync host at %1 sent more than it announced.").arg(hostOf(m_request.url)));
            }
            take(m_buffer);
            m_buffer.clear();
            if (m_received >= *m_length) {
                complete();
            }
        } else {
            take(m_buffer);
            m_buffer.clear();
        }
    }

    void malformed() {
        fail(QStringLiteral("The sync host at %1 sent a malformed answer.").arg(hostOf(m_request.url)));
    }

    void tooLarge() {
        fail(QStringLiteral("The sync host at %1 sent more than %2 bytes.").arg(hostOf(m_request.url)).arg(m_maxBody));
    }

    void cancelled() {
        result.cancelled = true;
        fail(QStringLiteral("Cancelled."));
    }

    bool parseHead(const QByteArray &head) {
        const auto trimmed = [](QByteArrayView text) {
            while (!text.isEmpty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) {
                text = text.sliced(1);
            }
            while (!text.isEmpty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
                text.chop(1);
            }
            return text;
        };
        const auto is = [](QByteArrayView text, const char *word) { return qstrnicmp(text.data(), text.size(), word, -1) == 0; };
        const QByteArrayView all(head);
        qsizetype lineEnd = all.indexOf('\n');
        const QByteArrayView statusLine = trimmed(all.first(lineEnd < 0 ? all.size() : lineEnd));
        const qsizetype firstSpace = statusLine.indexOf(' ');
        const QByteArrayView version = statusLine.first(firstSpace < 0 ? statusLine.size() : firstSpace);
        QByteArrayView code = firstSpace < 0 ? QByteArrayView() : statusLine.sliced(firstSpace + 1);
        if (const qsizetype space = code.indexOf(' '); space >= 0) {
            code = code.first(space);
        }
        bool ok = false;
        result.status = code.toInt(&ok);
        if (!version.startsWith("HTTP/1.") || !ok || result.status < 100) {
            return false;
        }
        m_keepAlive = version == "HTTP/1.1";
        while (lineEnd >= 0) {
            const qsizetype from = lineEnd + 1;
            lineEnd = all.indexOf('\n', from);
            const QByteArrayView line = trimmed(all.sliced(from, (lineEnd < 0 ? all.size() : lineEnd) - from));
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0) {
                continue;
            }
            const QByteArrayView name = trimmed(line.first(colon));
            const QByteArrayView value = trimmed(line.sliced(colon + 1));
            if (is(name, "content-length")) {
                m_length = value.toLongLong(&ok);
                if (!ok || *m_length < 0) {
                    return false;
                }
            } else if (is(name, "transfer-encoding")) {
                m_chunked = value.toByteArray().toLower().contains("chunked");
            } else if (is(name, "connection")) {
                m_keepAlive = !is(value, "close") && (m_keepAlive || is(value, "keep-alive"));
            }
        }
        return true;
    }

    void decodeChunks() {
        while (!m_done) {
            if (m_chunkLeft > 0) {
                const qsizetype n = std::min<qsizetype>(m_chunkLeft, m_buffer.size());
                if (n == 0) {
                    return;
                }
                take(m_buffer.left(n));
                m_buffer.remove(0, n);
                m_chunkLeft -= n;
                continue;
            }
            const qsizetype lineEnd = m_buffer.indexOf("\r\n", m_afterChunk ? 2 : 0);
            if (lineEnd < 0) {
                return;
            }
            const QByteArray sizeLine = m_buffer.mid(m_afterChunk ? 2 : 0, lineEnd - (m_afterChunk ? 2 : 0));
            bool ok = false;
            const qint64 size = sizeLine.split(';').value(0).trimmed().toLongLong(&ok, 16);
            if (!ok || size < 0) {
                return fail(QStringLiteral("The sync host at %1 sent a malformed answer.").arg(hostOf(m_request.url)));
            }
            m_buffer.remove(0, lineEnd + 2);
            m_afterChunk = true;
            if (size == 0) {
                complete(); // trailers are not read; such a connection is not reused
                m_keepAlive = false;
                return;
            }
            m_chunkLeft = size;
        }
    }

    void take(const QByteArray &bytes) {
        if (m_done) {
            return;
        }
        m_received += bytes.size();
        const bool success = result.status >= 200 && result.status < 300;
        if (success && !m_sink && result.body.size() + bytes.size() > m_maxBody) {
            return tooLarge();
        }
        if (success && m_sink) {
            if (m_sink->write(bytes) != bytes.size()) {
                fail(QStringLiteral("Cannot write the downloaded file: %1").arg(m_sink->errorString()));
            }
        } else if (success || result.body.size() < errorBodyLimit) {
            result.body += success ? bytes : bytes.left(errorBodyLimit - result.body.size());
        }
    }

    void closed() {
        if (m_done) {
            return;
        }
        if (result.status != 0 && !m_length && !m_chunked) {
            receive();
            m_keepAlive = false;
            return complete(); // a no-op when receiving failed it
        }
        fail(QStringLiteral("Unable to reach the sync host at %1. %2").arg(hostOf(m_request.url), m_socket->errorString()));
    }

    void complete() {
        if (m_done) {
            return;
        }
        result.reusable = m_keepAlive && m_sent && m_buffer.isEmpty() && m_socket->state() == QAbstractSocket::ConnectedState;
        finish();
    }

    void fail(const QString &why) {
        if (m_done) {
            return;
        }
        result.failure = why;
        result.reusable = false;
        finish();
        m_socket->abort(); // its signals no longer reach this exchange
    }

    // Where the whole exchange must have ended by, given the bytes moved so far.
    [[nodiscard]] Millis overallDeadline() const {
        const qint64 moved = m_fileSent + m_received;
        return m_started + m_overall.base + Millis(moved * 1000 / std::max<qint64>(1, m_overall.minBytesPerSecond));
    }

    // The waiting coroutine resumes from the event loop, never inside one of our own slots:
    // it destroys this exchange.
    void finish() {
        m_done = true;
        m_timer.reset();
        disconnect(m_socket, nullptr, this, nullptr);
        if (m_cancel) {
            disconnect(m_cancel, nullptr, this, nullptr);
        }
        m_pool.resumeLater(this);
    }

    // Each phase moves the deadline; the one timer of the exchange only checks it, so a busy
    // transfer does not make and drop a timer per read.
    void arm(HttpPhase phase) {
        const Millis limit = phase == HttpPhase::Connect ? m_limits.connect
                             : phase == HttpPhase::Send  ? m_limits.send
                                                         : m_limits.receive;
        m_phase = phase;
        m_deadline = m_clock.monotonic() + limit;
        if (!m_timer) {
            const Millis first = std::min(m_deadline, overallDeadline()) - m_clock.monotonic();
            m_timer = m_clock.singleShot(std::max(first, Millis(0)), [this] { expire(); });
        }
    }

    void expire() {
        const Millis now = m_clock.monotonic();
        if (overallDeadline() <= now && m_deadline > now) {
            return fail(QStringLiteral("Timed out: the sync host at %1 is too slow.").arg(hostOf(m_request.url)));
        }
        const Millis left = std::min(m_deadline, overallDeadline()) - now;
        if (left.count() > 0) {
            m_timer = m_clock.singleShot(left, [this] { expire(); });
            return;
        }
        const QString what = m_phase == HttpPhase::Connect ? QStringLiteral("Timed out while connecting to")
                             : m_phase == HttpPhase::Send  ? QStringLiteral("Timed out while sending data to")
                                                           : QStringLiteral("Timed out while waiting for a response from");
        fail(QStringLiteral("%1 the sync host at %2.").arg(what, hostOf(m_request.url)));
    }

    AgentClient::Pool &m_pool;
    QTcpSocket *m_socket;
    const AgentClient::Request &m_request;
    QIODevice *m_sink;
    Clock &m_clock;
    HttpTimeLimits m_limits;
    AgentDeadline m_overall;
    qint64 m_maxBody;
    CancelToken *m_cancel;
    Millis m_started;
    std::unique_ptr<Timer> m_timer;
    HttpPhase m_phase = HttpPhase::Connect;
    Millis m_deadline{0};
    std::unique_ptr<QFile> m_file; // only for a file streamed from disk
    QByteArray m_buffer;
    qint64 m_fileSent = 0;
    qint64 m_received = 0;
    qint64 m_chunkLeft = 0;
    std::optional<qint64> m_length;
    bool m_chunked = false;
    bool m_afterChunk = false;
    bool m_keepAlive = false;
    bool m_fresh = false;
    bool m_sending = false;
    bool m_epilogueQueued = false;
    bool m_sent = false;
    bool m_done = false;
    std::coroutine_handle<> m_waiting;
};

void AgentClient::Pool::resumeLater(AgentExchange *exchange) {
    ended.append(exchange);
    if (resumePosted) {
        return;
    }
    resumePosted = true;
    QMetaObject::invokeMethod(
        &context,
        [weak = self] {
            // A resumed run may drop the last hold on the pool: it is kept until all are resumed.
            const std::shared_ptr<Pool> pool = weak.lock();
            if (!pool) {
                return;
            }
            pool->resumePosted = false;
            while (!pool->ended.isEmpty()) {
                pool->ended.takeFirst()->resumeWaiter();
            }
        },
        Qt::QueuedConnection);
}

AgentClient::AgentClient(std::shared_ptr<Clock> clock, HttpTimeLimits limits, AgentDeadline deadline)
    : m_clock(std::move(clock)), m_limits(limits), m_deadline(deadline), m_pool(std::make_shared<Pool>()) {
    m_pool->self = m_pool;
}

AgentClient::~AgentClient() = default;

namespace {

QByteArray requestHead(const QUrl &url, const QByteArray &method, const QString &token) {
    QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (target.isEmpty()) {
        target = "/";
    }
    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    if (host.contains(':')) {
        host = '[' + host + ']';
    }
    return method + ' ' + target + " HTTP/1.1\r\nHost: " + host + ':' + QByteArray::number(url.port(80)) +
           "\r\nAuthorization: Bearer " + token.toUtf8() + "\r\nAccept: */*\r\n";
}

} // namespace

QCoro::Task<QByteArray> AgentClient::get(QUrl url, QString token, qint64 maxBody, std::shared_ptr<CancelToken> cancel) {
    auto request = std::make_shared<Request>();
    request->url = url;
    request->head = requestHead(url, "GET", token) + "\r\n";
    co_return co_await exchange(request, nullptr, maxBody, std::move(cancel));
}

std::optional<SmallFileRead> readSmallFile(const QString &path, qint64 expectedSize) {
    if (expectedSize < 0 || expectedSize > AgentClient::inlineLimit) {
        return std::nullopt;
    }
    // Not blocking: a name that became a pipe since the scan must not hold the run.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    SmallFileRead file;
    // One byte more than expected tells a file that grew since.
    file.bytes.resize(expectedSize + 1);
    qsizetype got = 0;
    bool readFailed = false;
    while (got < file.bytes.size()) {
        const ssize_t n = ::read(fd, file.bytes.data() + got, size_t(file.bytes.size() - got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            readFailed = n < 0;
            break;
        }
        got += n;
        if (got == expectedSize) {
            break; // a read that stops at the expected size met the end: no second read to see it
        }
    }
    const bool statted = ::fstat(fd, &file.status) == 0;
    ::close(fd);
    if (readFailed || !statted || !S_ISREG(file.status.st_mode) || got != expectedSize || file.status.st_size != expectedSize) {
        return std::nullopt;
    }
    file.bytes.chop(1);
    return file;
}

QCoro::Task<> AgentClient::post(QUrl url, QString token, AgentForm form, std::shared_ptr<CancelToken> cancel) {
    const QByteArray boundary = "tarnvale-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    auto request = std::make_shared<Request>();
    request->url = url;
    QByteArray preamble;
    preamble.reserve(512);
    for (const auto &[name, value] : std::as_const(form.fields)) {
        preamble += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
                    value.toUtf8() + "\r\n";
    }
    preamble += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + form.fileField + "\"; filename=\"" +
                quoted(form.fileName) + "\"\r\nContent-Type: " + form.fileType + "\r\n\r\n";
    const QByteArray epilogue = "\r\n--" + boundary + "--\r\n";
    // A small file is read whole now and leaves in one write; a large one streams from disk.
    QByteArray content;
    bool inlined = form.content.has_value();
    if (inlined) {
        content = *form.content;
    } else {
        const QByteArray path = QFile::encodeName(form.filePath);
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            throw AgentHttpError(0, {}, error == ENOENT ? QStringLiteral("Cannot read %1: it does not exist").arg(form.filePath)
                                                        : QStringLiteral("Cannot read %1: %2").arg(form.filePath, qt_error_string(error)));
        }
        struct stat info {};
        const bool statted = ::fstat(fd, &info) == 0;
        if (!statted || !S_ISREG(info.st_mode)) {
            ::close(fd);
            throw AgentHttpError(0, {}, QStringLiteral("Cannot read %1: it is not a regular file").arg(form.filePath));
        }
        if (info.st_size <= inlineLimit) {
            // One byte more than expected tells a file that grew since.
            content.resize(info.st_size + 1);
            qsizetype got = 0;
            int readError = 0;
            while (got < content.size()) {
                const ssize_t n = ::read(fd, content.data() + got, size_t(content.size() - got));
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    readError = n < 0 ? errno : 0;
                    break;
                }
                got += n;
                if (got == info.st_size) {
                    break; // a read that stops at the stated size met the end
                }
            }
            ::close(fd);
            if (readError != 0) {
                throw AgentHttpError(0, {}, QStringLiteral("Cannot read %1: %2").arg(form.filePath, qt_error_string(readError)));
            }
            if (got != info.st_size) {
                throw AgentHttpError(0, {}, QStringLiteral("%1 changed while it was being sent.").arg(form.filePath));
            }
            content.chop(1);
            inlined = true;
        } else {
            ::close(fd);
            request->filePath = form.filePath;
            request->fileSize = info.st_size;
        }
    }
    const qint64 length = preamble.size() + (inlined ? content.size() : request->fileSize) + epilogue.size();
    // Uploads of a run all go to one address with one token.
    if (m_postHead.isEmpty() || m_postUrl != url || m_postToken != token) {
        m_postUrl = url;
        m_postToken = token;
        m_postHead = requestHead(url, "POST", token);
    }
    QByteArray head;
    head.reserve(m_postHead.size() + 128 + (inlined ? preamble.size() + content.size() + epilogue.size() : 0));
    head += m_postHead;
    head += "Content-Type: multipart/form-data; boundary=";
    head += boundary;
    head += "\r\nContent-Length: ";
    head += QByteArray::number(length);
    head += "\r\n\r\n";
    head += preamble;
    if (inlined) {
        // The whole request in one buffer, for one write.
        head += content;
        head += epilogue;
        request->fileInline = true;
        request->fileSize = content.size();
    } else {
        request->epilogue = epilogue;
    }
    request->head = std::move(head);
    co_await exchange(request, nullptr, defaultMaxBody, std::move(cancel));
}

QCoro::Task<> AgentClient::download(QUrl url, QString token, QString localPath, std::shared_ptr<CancelToken> cancel) {
    QSaveFile file(localPath);
    if (!file.open(QIODevice::WriteOnly)) {
        throw AgentHttpError(0, {}, QStringLiteral("Cannot write %1: %2").arg(localPath, file.errorString()));
    }
    auto request = std::make_shared<Request>();
    request->url = url;
    request->head = requestHead(url, "GET", token) + "\r\n";
    co_await exchange(request, &file, defaultMaxBody, std::move(cancel));
    if (!file.commit()) {
        throw AgentHttpError(0, {}, QStringLiteral("Cannot write %1: %2").arg(localPath, file.errorString()));
    }
}

QCoro::Task<QByteArray> AgentClient::exchange(std::shared_ptr<Request> request, QIODevice *sink, qint64 maxBody,
                                              std::shared_ptr<CancelToken> cancel) {
    auto pool = m_pool;
    auto clock = m_clock;
    const HttpTimeLimits limits = m_limits;
    const AgentDeadline deadline = m_deadline;
    const QString key = hostOf(request->url);
    if (request->url.scheme() != QStringLiteral("http") || request->url.host().isEmpty()) {
        throw AgentHttpError(0, {}, QStringLiteral("Unable to reach the sync host at %1. It has no address.").arg(key));
    }
    // A kept-alive connection the agent has closed meanwhile fails before any answer: the
    // request is sent once more on a new connection (every agent request may be repeated).
    for (int attempt = 0;; ++attempt) {
        QTcpSocket *reused = attempt == 0 ? pool->take(key) : nullptr;
        QTcpSocket *socket = reused ? reused : new QTcpSocket();
        AgentExchange run(*pool, socket, *request, sink, *clock, limits, deadline, maxBody, cancel.get());
        run.start();
        co_await run;
        const AgentExchange::Result result = run.result;
        if (result.reusable) {
            pool->give(key, socket);
        } else {
            socket->deleteLater();
        }
        if (result.failure && reused && !result.answered && !result.cancelled && (!sink || sink->pos() == 0)) {
            continue;
        }
        if (result.failure) {
            throw AgentHttpError(0, {}, *result.failure);
        }
        if (result.status < 200 || result.status >= 300) {
            throw AgentHttpError(result.status, result.body,
                                 QStringLiteral("Request failed with status code %1").arg(result.status));
        }
        co_return result.body;
    }
}

} // namespace tarnvale

#include "agent_client.moc"
