/*
 * Serves HTTP/1.x over Linux sockets and streams multipart uploads to callbacks. listen() binds
 * and starts the accept thread, which turns connections away above a fixed count and gives the
 * others a detached thread running serve(). That thread reads and parses a head, runs the handler
 * on a body bounded by Content-Length, drains what is left, writes the response and repeats while
 * the connection is kept alive. The mutex guards the set of open descriptors and the active count;
 * stop() uses both to wake the threads and wait for them before it closes the listener.
 */
#include "http_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace devagent::http {

namespace {

constexpr size_t bufferSize = 64 * 1024;
// Must stay well below bufferSize: readHead then reports an overlong head before fill() runs into
// a full buffer and fails without a reason.
constexpr size_t headLimit = 16 * 1024;
constexpr long long drainLimit = 1024 * 1024; // an unread body larger than this ends the connection
// Each connection holds one thread, so this also bounds the serving threads.
constexpr int maxConnections = 64;

std::string lower(std::string text) {
    for (char &c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// The end also loses a carriage return, the start only spaces and tabs. The result is a view into
// the caller's text and must not outlive it.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

const char *reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// send() may take only part of the data, so the loop moves on by what was accepted. A send
// time-out set on the socket shows up as a negative result and ends in false. MSG_NOSIGNAL turns a
// closed peer into an error instead of a SIGPIPE that would end the process.
bool sendAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// One connection's bytes: what was read ahead stays in the buffer for the next request.
class Connection {
public:
    explicit Connection(int fd) : m_fd(fd), m_buffer(bufferSize) {}

    // Reads more into the buffer; false at the end, on failure or when `deadline` passes first.
    bool fill(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
        // Makes room before reading: an empty buffer restarts at the front for free, and unread
        // bytes are moved only once the end of the storage is reached. If it is still full after
        // that, nothing more can be read.
        if (m_begin == m_end) {
            m_begin = m_end = 0;
        } else if (m_end == m_buffer.size()) {
            std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
            m_end -= m_begin;
            m_begin = 0;
        }
        if (m_end == m_buffer.size()) {
            return false;
        }
        for (;;) {
            if (deadline) {
                // Worked out again on every pass, so a signal that interrupts poll() cannot extend
                // the deadline. Less than a whole millisecond left rounds down to zero and counts
                // as passed.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    return false;
                }
                pollfd ready{m_fd, POLLIN, 0};
                const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
                if (polled < 0 && errno == EINTR) {
                    continue;
                }
                if (polled <= 0) {
                    return false;
                }
            }
            const ssize_t n = ::recv(m_fd, m_buffer.data() + m_end, m_buffer.size() - m_end, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            m_end += static_cast<size_t>(n);
            return true;
        }
    }

    // The request head without its blank line, or false at the end, on failure, when too long or
    // not complete within `limitMs`: a client trickling header bytes cannot hold a thread.
    bool readHead(std::string &head, bool &tooLong, int limitMs, bool socketTimesOutAtLimit) {
        tooLong = false;
        // Fixed once on entry, so bytes that arrive later do not buy the client more time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        for (bool first = true;; first = false) {
            const std::string_view buffered(m_buffer.data() + m_begin, m_end - m_begin);
            if (const size_t end = buffered.find("\r\n\r\n"); end != std::string_view::npos && end <= headLimit) {
                head.assign(buffered.substr(0, end));
                // Skips the four bytes of the blank line. Whatever follows, such as the start of
                // the body, stays buffered for readBody.
                m_begin += end + 4;
                return true;
            }
            if (buffered.size() > headLimit) {
                tooLong = true;
                return false;
            }
            // Waiting for the next request on a kept-alive connection: when the socket's own
            // receive time-out is the head limit, it bounds that wait without a poll per request.
            const bool plainWait = first && buffered.empty() && socketTimesOutAtLimit;
            if (!fill(plainWait ? std::nullopt : std::optional(deadline))) {
                return false;
            }
        }
    }

    // Returns the bytes copied, 0 once the body is used up and -1 on failure or when the peer
    // closes early. Buffered bytes go first, then the socket is read straight into `out`. With 100
    // bytes remaining and 30 buffered, the first call gives 30 and the next asks the socket for at
    // most 70.
    long readBody(char *out, size_t size, long long &remaining) {
        if (remaining <= 0) {
            return 0;
        }
        // Capping at `remaining` keeps the first bytes of a following request out of this body.
        size = static_cast<size_t>(std::min<long long>(static_cast<long long>(size), remaining));
        if (m_begin < m_end) {
            const size_t n = std::min(size, m_end - m_begin);
            std::memcpy(out, m_buffer.data() + m_begin, n);
            m_begin += n;
            remaining -= static_cast<long long>(n);
            return static_cast<long>(n);
        }
        for (;;) {
            const ssize_t n = ::recv(m_fd, out, size, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return -1;
            }
            remaining -= n;
            return static_cast<long>(n);
        }
    }

    [[nodiscard]] int fd() const { return m_fd; }

private:
    // Borrowed: serve() closes the descriptor, not this class.
    int m_fd;
    std::vector<char> m_buffer;
    // Unread bytes are those from m_begin up to, but not including, m_end.
    size_t m_begin = 0;
    size_t m_end = 0;
};

// Limits the handler to one request's body on a shared connection. The Connection must outlive it,
// and readBody counts m_remaining down through the reference it is given.
class ConnectionBody final : public Body {
public:
    ConnectionBody(Connection &connection, long long length) : m_connection(connection), m_remaining(length) {}
    long read(char *out, size_t size) override {
        const long n = m_connection.readBody(out, size, m_remaining);
        if (n < 0) {
            m_failed = true;
        }
        return n;
    }
    // Reads and drops what the handler left, if little is left.
    bool drain() {
        // After a failed read the position in the stream is unknown, and a large rest costs more
        // to read than a new connection. False means the connection cannot be used for another
        // request.
        if (m_failed || m_remaining > drainLimit) {
            return false;
        }
        char scratch[16 * 1024];
        while (m_remaining > 0) {
            if (read(scratch, sizeof scratch) <= 0) {
                return false;
            }
        }
        return true;
    }

private:
    Connection &m_connection;
    long long m_remaining;
    // Stays set after the first failure, so drain() does not try the socket again.
    bool m_failed = false;
};

// Splits the request line at its first two spaces, then the query, then the headers; false makes
// serve() answer 400. "GET /a%20b?x=1+2 HTTP/1.1" gives the path "/a b" and x = "1 2". A repeated
// query name or header keeps its last value.
bool parseHead(const std::string &head, Request &request, bool &keepAlive) {
    const size_t lineEnd = head.find("\r\n");
    const std::string_view line = std::string_view(head).substr(0, lineEnd);
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) {
        return false;
    }
    request.method = std::string(line.substr(0, first));
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        return false;
    }
    // The query is cut off before decoding, so an encoded question mark (%3F) stays part of the
    // path. Names and values are likewise split before they are decoded, which lets them hold an
    // encoded & or =.
    const size_t question = target.find('?');
    request.path = percentDecode(std::string(target.substr(0, question)), false);
    if (question != std::string_view::npos) {
        std::string_view query = target.substr(question + 1);
        while (!query.empty()) {
            const size_t amp = query.find('&');
            const std::string_view pair = query.substr(0, amp);
            const size_t eq = pair.find('=');
            request.query[percentDecode(std::string(pair.substr(0, eq)), true)] =
                eq == std::string_view::npos ? std::string() : percentDecode(std::string(pair.substr(eq + 1)), true);
            query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        }
    }
    size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (at < head.size()) {
        // The head comes without its blank line, so the last header has no line break and ends at
        // head.size(). The step of two then goes past the end and stops the loop.
        const size_t end = std::min(head.find("\r\n", at), head.size());
        const std::string_view headerLine = std::string_view(head).substr(at, end - at);
        at = end + 2;
        const size_t colon = headerLine.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return false;
        }
        // Names are stored in lower case because Request::header looks them up that way.
        request.headers[lower(std::string(headerLine.substr(0, colon)))] = std::string(trim(headerLine.substr(colon + 1)));
    }
    const std::string connection = lower(request.header("connection"));
    // HTTP/1.1 keeps the connection open unless told to close; HTTP/1.0 closes it unless asked to
    // keep it.
    keepAlive = version == "HTTP/1.1" ? connection != "close" : connection == "keep-alive";
    return true;
}

// Takes over response.fileFd: when it is set, the file is sent in place of the body, and the
// descriptor is closed and reset to -1 whether or not the sending worked.
void writeResponse(int fd, Response &response, bool keepAlive) {
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + ' ' + reason(response.status) +
                      "\r\nContent-Type: " + response.contentType + "\r\nContent-Length: " +
                      std::to_string(response.fileFd >= 0 ? response.fileSize : static_cast<long long>(response.body.size())) +
                      (keepAlive ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
    if (response.fileFd < 0) {
        // Head and body leave in one buffer, so a small answer needs no second send.
        out += response.body;
        sendAll(fd, out.data(), out.size());
        return;
    }
    if (sendAll(fd, out.data(), out.size())) {
        off_t offset = 0;
        while (offset < response.fileSize) {
            // sendfile() advances `offset` itself, so a partial send resumes where it stopped.
            // Zero means the file ended before fileSize, which is handled like an error because
            // the length has already been announced.
            const ssize_t n = ::sendfile(fd, response.fileFd, &offset, static_cast<size_t>(response.fileSize - offset));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                ::shutdown(fd, SHUT_RDWR); // the promised length cannot be kept
                break;
            }
        }
    }
    ::close(response.fileFd);
    response.fileFd = -1;
}

// The message goes into the JSON unescaped, so it must hold no quotes or backslashes. The answer
// announces a close, and the caller must then drop the connection.
void answerError(int fd, int status, const std::string &message) {
    Response response;
    response.status = status;
    response.body = "{\"message\":\"" + message + "\"}";
    writeResponse(fd, response, false);
}

} // namespace

// The name must be given in lower case. A missing header and an empty one both come back as an
// empty string.
std::string Request::header(const std::string &lowerName) const {
    const auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

std::string Request::param(const std::string &name) const {
    const auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
}

// Decodes in one pass, so "%2541" becomes "%41" and not "A". A percent sign without two hex digits
// after it is copied as it is. `plusIsSpace` is for query strings; in a path a plus is an ordinary
// character.
std::string percentDecode(const std::string &text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            // For "%41" this is 4 * 16 + 1 = 65, the letter A.
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else if (plusIsSpace && text[i] == '+') {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

// Returns an empty string when the type is not multipart/form-data or has no usable boundary;
// readMultipart refuses that value.
std::string multipartBoundary(const std::string &contentType) {
    const std::string type = lower(contentType);
    if (type.rfind("multipart/form-data", 0) != 0) {
        return {};
    }
    const size_t at = type.find("boundary=");
    if (at == std::string::npos) {
        return {};
    }
    // The search ran on the lower-case copy, but the value comes from the original because
    // boundaries are case-sensitive. Lowering keeps the length, so the offset fits both; 9 is the
    // length of "boundary=".
    std::string boundary = contentType.substr(at + 9);
    boundary = boundary.substr(0, boundary.find(';'));
    boundary = std::string(trim(boundary));
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
        boundary = boundary.substr(1, boundary.size() - 2);
    }
    // The multipart standard allows at most 70 characters. The limit also keeps the separator tiny
    // compared with the buffer in readMultipart.
    return boundary.size() <= 70 ? boundary : std::string();
}

namespace {

// The parameter `key` of a Content-Disposition header line.
std::string dispositionParam(std::string_view line, std::string_view key) {
    // Each pass looks at the parameter after the semicolon at `at`. Names are compared whole, so
    // "name" does not match "filename"; `key` must be lower case. In `form-data; name="a;b";
    // filename="x.txt"` the search for filename steps over the semicolon inside the quotes.
    size_t at = line.find(';');
    while (at != std::string_view::npos) {
        std::string_view rest = trim(line.substr(at + 1));
        const size_t eq = rest.find('=');
        if (eq != std::string_view::npos && lower(std::string(trim(rest.substr(0, eq)))) == key) {
            std::string_view value = trim(rest.substr(eq + 1));
            if (!value.empty() && value.front() == '"') {
                const size_t close = value.find('"', 1);
                // Without a closing quote the value runs to the end of the line.
                return std::string(value.substr(1, close == std::string_view::npos ? value.size() - 1 : close - 1));
            }
            return std::string(value.substr(0, value.find(';')));
        }
        const size_t quote = line.find('"', at + 1);
        const size_t next = line.find(';', at + 1);
        if (quote != std::string_view::npos && quote < next) {
            // Skip a quoted value, which may hold a semicolon.
            const size_t closing = line.find('"', quote + 1);
            at = closing == std::string_view::npos ? closing : line.find(';', closing);
        } else {
            at = next;
        }
    }
    return {};
}

} // namespace

// Streams the parts through one fixed buffer: onPart gets the name and file name of each part,
// then onData its content in pieces. Either callback stops the reading by returning false. True is
// returned only once the closing delimiter was seen, so a caller must be ready to discard data it
// was already given when the result is false.
bool readMultipart(Body &body, const std::string &boundary,
                   const std::function<bool(const std::string &, const std::string &)> &onPart,
                   const std::function<bool(const char *, size_t)> &onData) {
    if (boundary.empty()) {
        return false;
    }
    // Not zeroed: a backup is thousands of small uploads, and each would clear 64 KiB for nothing.
    const std::unique_ptr<char[]> storage(new char[bufferSize]);
    const std::span<char> buffer(storage.get(), bufferSize);
    size_t begin = 0;
    size_t end = 0;
    bool atEnd = false;
    // Moves the unread bytes to the front and reads more behind them. Offsets counted from `begin`
    // survive the move, but pointers and views into the buffer do not.
    const auto fill = [&]() -> bool {
        if (atEnd) {
            return false;
        }
        if (begin > 0) {
            std::memmove(buffer.data(), buffer.data() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        if (end == buffer.size()) {
            return false;
        }
        const long n = body.read(buffer.data() + end, buffer.size() - end);
        if (n <= 0) {
            atEnd = true;
            return false;
        }
        end += static_cast<size_t>(n);
        return true;
    };
    const auto find = [&](std::string_view what, size_t from) -> size_t {
        const void *at = ::memmem(buffer.data() + begin + from, end - begin - from, what.data(), what.size());
        return at ? static_cast<size_t>(static_cast<const char *>(at) - (buffer.data() + begin)) : std::string_view::npos;
    };
    // The first delimiter may open the body with no line break before it. For later ones the line
    // break belongs to the delimiter, not to the part's data.
    const std::string first = "--" + boundary;
    const std::string separator = "\r\n--" + boundary;

    size_t at = std::string_view::npos;
    // Nothing is dropped while searching, so any text before the first delimiter must fit in the
    // buffer together with it.
    while ((at = find(first, 0)) == std::string_view::npos) {
        if (!fill()) {
            return false;
        }
    }
    begin += at + first.size();
    for (;;) {
        // The two bytes after a delimiter decide what follows: "--" ends the body and a line break
        // starts a part. They may arrive in a later read than the delimiter.
        while (end - begin < 2) {
            if (!fill()) {
                return false;
            }
        }
        if (buffer[begin] == '-' && buffer[begin + 1] == '-') {
            return true; // the closing delimiter
        }
        if (buffer[begin] != '\r' || buffer[begin + 1] != '\n') {
            return false;
        }
        begin += 2;
        size_t headEnd = std::string_view::npos;
        while ((headEnd = find("\r\n\r\n", 0)) == std::string_view::npos) {
            if (end - begin > 8192 || !fill()) {
                return false;
            }
        }
        std::string name;
        std::string fileName;
        // Keeps the line break of the last header line, so the search for a line end in the loop
        // below succeeds each time. The view is valid only until the next fill().
        const std::string_view head(buffer.data() + begin, headEnd + 2);
        for (size_t lineAt = 0; lineAt < head.size();) {
            const size_t lineEnd = head.find("\r\n", lineAt);
            const std::string_view line = head.substr(lineAt, lineEnd - lineAt);
            lineAt = lineEnd + 2;
            const size_t colon = line.find(':');
            if (colon != std::string_view::npos && lower(std::string(trim(line.substr(0, colon)))) == "content-disposition") {
                name = dispositionParam(line, "name");
                fileName = dispositionParam(line, "filename");
            }
        }
        begin += headEnd + 4;
        if (!onPart(name, fileName)) {
            return false;
        }
        for (;;) {
            const size_t found = find(separator, 0);
            if (found != std::string_view::npos) {
                // An empty part, such as a zero-byte file, gets its onPart call but no onData.
                if (found > 0 && !onData(buffer.data() + begin, found)) {
                    return false;
                }
                begin += found + separator.size();
                break;
            }
            // Everything but a possible start of the separator is the part's.
            const size_t safe = end - begin >= separator.size() ? end - begin - (separator.size() - 1) : 0;
            if (safe > 0) {
                if (!onData(buffer.data() + begin, safe)) {
                    return false;
                }
                begin += safe;
            }
            if (!fill()) {
                return false;
            }
        }
    }
}

Server::Server(Handler handler, Limits limits) : m_handler(std::move(handler)), m_limits(limits) {}

int Server::activeConnections() {
    std::unique_lock lock(m_mutex);
    return m_active;
}

Server::~Server() { stop(); }

// Takes a numeric IPv4 address only; a host name such as "localhost" is refused. Throws when the
// address or port is invalid or cannot be bound.
int Server::listen(const std::string &host, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (port < 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        throw std::runtime_error("dev agent: cannot listen on " + host);
    }
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(m_listenFd, 128) != 0) {
        // Taken before close(), which may overwrite errno.
        const std::string why = std::strerror(errno);
        if (m_listenFd >= 0) {
            ::close(m_listenFd);
            m_listenFd = -1;
        }
        throw std::runtime_error("dev agent: cannot bind " + host + ":" + std::to_string(port) + ": " + why);
    }
    // Reads the address back, because with port 0 the system picks the port and the caller needs
    // the real one.
    socklen_t length = sizeof address;
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr *>(&address), &length);
    // Must exist before the acceptor starts, since acceptLoop polls it from its first pass.
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC);
    m_acceptor = std::thread([this] { acceptLoop(); });
    return ntohs(address.sin_port);
}

// Waits for running handlers to finish, so it must not be called from inside one: that handler's
// connection would still count as active and the wait would never end.
void Server::stop() {
    {
        std::unique_lock lock(m_mutex);
        // Makes the call harmless before listen() and when the destructor follows an explicit
        // stop().
        if (m_listenFd < 0 || m_stopping) {
            return;
        }
        // Set under the same lock that acceptLoop takes before it registers a connection. A
        // connection is therefore either in the set and shut down below, or refused.
        m_stopping = true;
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &one, sizeof one);
        for (const int fd : m_connections) {
            ::shutdown(fd, SHUT_RDWR); // wakes a thread waiting for the next request
        }
    }
    // The lock is released by now because the acceptor may need it to finish. Joining first also
    // means m_active can only fall during the wait that follows.
    m_acceptor.join();
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_active == 0; });
    ::close(m_listenFd);
    ::close(m_wakeFd);
    m_listenFd = m_wakeFd = -1;
}

void Server::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        // An interrupted poll leaves both revents at zero, so the pass falls through to the next
        // one.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        // Checked before the listener, so a stop wins over connections still waiting to be
        // accepted.
        if (fds[1].revents != 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        std::unique_lock lock(m_mutex);
        if (m_stopping || m_active >= maxConnections) {
            lock.unlock();
            answerError(fd, 503, "Too many connections.");
            ::close(fd);
            continue;
        }
        // Registered before the thread starts, so stop() can neither miss the connection nor see
        // the count at zero too early.
        m_connections.insert(fd);
        ++m_active;
        std::thread([this, fd] { serve(fd); }).detach();
    }
}

void Server::serve(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 µs.
    const auto interval = [](int ms) { return timeval{ms / 1000, static_cast<suseconds_t>(ms % 1000) * 1000}; };
    const timeval idle = interval(m_limits.idleMs);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    // A client that stops reading a download fails the send instead of pinning the thread.
    const timeval sendLimit = interval(m_limits.sendMs);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    Connection connection(fd);
    std::string head;
    // Each early break below closes the connection, because after a failed or refused head it is
    // not known where the next request would begin.
    for (bool keepAlive = true; keepAlive;) {
        bool tooLong = false;
        if (!connection.readHead(head, tooLong, m_limits.headMs, m_limits.headMs == m_limits.idleMs)) {
            if (tooLong) {
                answerError(fd, 431, "The request head is too long.");
            }
            break;
        }
        Request request;
        if (!parseHead(head, request, keepAlive)) {
            answerError(fd, 400, "Malformed request.");
            break;
        }
        if (!request.header("transfer-encoding").empty()) {
            answerError(fd, 501, "Chunked request bodies are not supported.");
            break;
        }
        const std::string length = request.header("content-length");
        if (!length.empty()) {
            // At most 15 digits fit a long long, so stoll cannot overflow, and allowing digits
            // only rules out signs and spaces.
            if (length.size() > 15 || !std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                answerError(fd, 400, "Invalid Content-Length.");
                break;
            }
            request.contentLength = std::stoll(length);
        }
        // Such a client holds its body back until it sees this interim answer, so it must go out
        // before the handler starts reading.
        if (request.contentLength > 0 && lower(request.header("expect")) == "100-continue") {
            const std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
            sendAll(fd, goOn.data(), goOn.size());
        }
        ConnectionBody body(connection, request.contentLength);
        Response response;
        try {
            m_handler(request, body, response);
        } catch (const std::exception &) {
            // Starts from a fresh response so that nothing the handler had half filled in is sent.
            response = Response{};
            response.status = 500;
            response.body = "{\"message\":\"The agent failed.\"}";
        }
        // What the handler left unread must go before the next request can be read.
        if (!body.drain()) {
            // Decided before the response is written, so its Connection header tells the client
            // about the close.
            keepAlive = false;
        }
        writeResponse(fd, response, keepAlive);
    }
    // The descriptor leaves the set and is closed under one lock. Otherwise its number could be
    // reused for a new connection while stop() still shuts down the old entry.
    std::unique_lock lock(m_mutex);
    m_connections.erase(fd);
    ::close(fd);
    --m_active;
    m_idle.notify_all();
}

} // namespace devagent::http
