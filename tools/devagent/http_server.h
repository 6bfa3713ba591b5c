#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// A small blocking HTTP/1.1 server for the dev agent: a thread per kept-alive connection, one
// read per small request and one write per small answer. A backup is thousands of tiny uploads,
// so the per-request cost is what matters; a general-purpose server spends most of its time on
// routing, header bookkeeping and small reads.
namespace devagent::http {

struct Request {
    std::string method;
    std::string path;                           // percent-decoded
    std::map<std::string, std::string> query;   // decoded, '+' as a space
    std::map<std::string, std::string> headers; // names in lower case
    long long contentLength = 0;

    [[nodiscard]] std::string header(const std::string &lowerName) const;
    [[nodiscard]] bool hasParam(const std::string &name) const { return query.count(name) > 0; }
    [[nodiscard]] std::string param(const std::string &name) const;
};

// The request body, read on demand.
class Body {
public:
    virtual ~Body() = default;
    // Up to `size` bytes; 0 at the end of the body, -1 when the connection failed.
    virtual long read(char *out, size_t size) = 0;
};

struct Response {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    int fileFd = -1; // when set, fileSize bytes of it are the body; closed after sending
    long long fileSize = 0;
};

using Handler = std::function<void(const Request &, Body &, Response &)>;

// How long a connection may hold a thread without progress.
struct Limits {
    int headMs = 30000; // a whole request head (and the wait for it) must arrive within this
    int idleMs = 30000; // a read of the body waits at most this long for a byte
    int sendMs = 30000; // a write waits at most this long for the client to take bytes
};

// Calls onPart at each part of a multipart body and onData with its bytes, streaming; false when
// the body is malformed or a callback refuses.
bool readMultipart(Body &body, const std::string &boundary,
                   const std::function<bool(const std::string &name, const std::string &fileName)> &onPart,
                   const std::function<bool(const char *data, size_t length)> &onData);

// The boundary of a multipart/form-data content type, or empty.
std::string multipartBoundary(const std::string &contentType);

std::string percentDecode(const std::string &text, bool plusIsSpace);

class Server {
public:
    explicit Server(Handler handler, Limits limits = {});
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds (port 0 picks one) and serves on background threads; returns the port. Throws.
    int listen(const std::string &host, int port);
    // Closes the listener and every connection, and waits for their threads.
    void stop();
    void setLimits(Limits limits) { m_limits = limits; }
    // Connections being served now.
    [[nodiscard]] int activeConnections();

private:
    void acceptLoop();
    void serve(int fd);

    Handler m_handler;
    Limits m_limits;
    int m_listenFd = -1;
    int m_wakeFd = -1;
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::set<int> m_connections;
    int m_active = 0;
    bool m_stopping = false;
};

} // namespace devagent::http
