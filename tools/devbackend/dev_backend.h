#pragma once

#include "account_store.h"
#include "billing_store.h"
#include "device_store.h"
#include "group_store.h"
#include "policy_store.h"
#include "session_store.h"
#include "share_store.h"
#include "sync_store.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace devbackend {

using Json = nlohmann::ordered_json;

// A scripted answer for the next request to one path, used by tests to provoke errors.
struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0}; // held up to this long (ends early when the server stops)
    bool drop = false;                  // close the connection without an answer
    bool passThrough = false;           // after the delay the endpoint itself answers (a slow backend)
    bool untilReleased = false;         // held until releaseHeld() lets it go (or the server stops)
};

struct RecordedRequest {
    std::string method;
    std::string path;   // decoded
    std::string target; // as sent
    std::string query;
    std::string authorization;
    std::string body;
};

struct Options {
    std::string certPath;
    std::string keyPath;
    std::string host = "127.0.0.1";
    int port = 0; // 0 picks a free port
    std::chrono::seconds accessTokenLifetime{15 * 60};
    // How long an idle kept-alive connection is held. stop() waits for each held one to time
    // out, so tests that start and stop many backends keep it short.
    std::chrono::seconds keepAliveTimeout{5};
};

class DevBackend;

// The context an endpoint family registers its routes with.
class Routes {
public:
    using Handler = std::function<void(const httplib::Request &, httplib::Response &)>;
    explicit Routes(DevBackend &backend) : m_backend(backend) {}
    void get(const std::string &pattern, Handler handler);
    void post(const std::string &pattern, Handler handler);
    void put(const std::string &pattern, Handler handler);
    void patch(const std::string &pattern, Handler handler);
    void del(const std::string &pattern, Handler handler);

private:
    DevBackend &m_backend;
};

// A local HTTPS backend that speaks the service's REST API from an in-memory store. Runs as a
// program for the demo and in-process for tests, with hooks to script answers and to look at
// what was sent.
class DevBackend {
public:
    explicit DevBackend(Options options);
    ~DevBackend();
    DevBackend(const DevBackend &) = delete;
    DevBackend &operator=(const DevBackend &) = delete;

    // Binds and serves on a background thread; returns the bound port.
    int start();
    void stop();
    // Serves on the calling thread until stop().
    void run();

    [[nodiscard]] int port() const { return m_port; }
    [[nodiscard]] std::string baseUrl() const;

    // Test hooks.
    void scriptNext(const std::string &path, Answer answer);
    // Lets the earliest request held `untilReleased` go on; called before it arrives, it lets
    // that request through at once.
    void releaseHeld();
    [[nodiscard]] int requestCount(const std::string &path) const;
    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    void clearRecords();

    AccountStore &accounts() { return m_accounts; }
    // The demo world of an account: its devices, nodes and a group shared with it by a friend
    // (the given account, else one made for the demo), invites both ways, and a few past sessions.
    void seedDemo(const std::string &ownerId, const std::string &friendId = {});
    DeviceStore &devices() { return m_devices; }
    SessionStore &sessions() { return m_sessions; }
    SyncStore &sync() { return m_sync; }
    GroupStore &groups() { return m_groups; }
    ShareStore &shares() { return m_shares; }
    PolicyStore &policy() { return m_policy; }
    BillingStore &billing() { return m_billing; }
    // Nodes the user reaches beyond their own list: the test hook's, their own groups and every
    // enabled live share.
    [[nodiscard]] NodeAccess nodeAccess(const std::string &userId);
    // GET /shares/available of a user.
    [[nodiscard]] Json availableShares(const std::string &userId);
    // Runs after each sync-host registration and gives the port its agent listens on (the demo
    // program starts an agent per host); hosts registered then get the loopback address as
    // their local one.
    using HostHook = std::function<std::optional<int>(const std::string &deviceId, const Json &host)>;
    void setHostRegisteredHook(HostHook hook) {
        std::lock_guard lock(m_hookMutex);
        m_hostHook = std::move(hook);
    }
    [[nodiscard]] bool agentsServedLocally() const {
        std::lock_guard lock(m_hookMutex);
        return static_cast<bool>(m_hostHook);
    }
    std::optional<int> hostRegistered(const std::string &deviceId, const Json &host) {
        std::lock_guard lock(m_hookMutex);
        return m_hostHook ? m_hostHook(deviceId, host) : std::nullopt;
    }

    // Long polls: every change made through the API (any method but GET) wakes the requests
    // that wait for one. Returns false once the server stops; also returns after `recheck`, so a
    // waiting request sees changes tests make on the stores directly.
    [[nodiscard]] std::uint64_t changeCount() const;
    bool awaitChange(std::uint64_t seen, std::chrono::milliseconds recheck);

    // Used by endpoint families.
    static void sendJson(httplib::Response &res, int status, const Json &body);
    static void sendError(httplib::Response &res, int status, const std::string &message);
    static std::optional<Json> parseBody(const httplib::Request &req, httplib::Response &res);
    // The signed-in user of a request, or a 401 answer and none.
    std::optional<User> requireUser(const httplib::Request &req, httplib::Response &res);

private:
    friend class Routes;
    void add(const std::string &method, const std::string &pattern, Routes::Handler handler);
    bool applyScript(const httplib::Request &req, httplib::Response &res);
    void record(const httplib::Request &req);
    void hold(std::chrono::milliseconds delay);

    Options m_options;
    mutable std::mutex m_hookMutex;
    HostHook m_hostHook;
    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_thread;
    int m_port = 0;
    AccountStore m_accounts;
    DeviceStore m_devices;
    SessionStore m_sessions;
    SyncStore m_sync;
    GroupStore m_groups;
    ShareStore m_shares;
    PolicyStore m_policy;
    BillingStore m_billing;

    mutable std::mutex m_mutex;
    std::condition_variable m_stopping;
    bool m_stopped = false;
    std::uint64_t m_changes = 0;
    std::uint64_t m_heldTickets = 0; // requests held until released, in order of arrival
    std::uint64_t m_releases = 0;
    std::map<std::string, std::deque<Answer>> m_scripts;
    std::map<std::string, int> m_counts;
    std::vector<RecordedRequest> m_requests;
};

// Endpoint families, one module each.
void registerAccountRoutes(Routes &routes, DevBackend &backend);
void registerDeviceRoutes(Routes &routes, DevBackend &backend);
void registerSessionRoutes(Routes &routes, DevBackend &backend);
void registerSyncRoutes(Routes &routes, DevBackend &backend);
void registerGroupRoutes(Routes &routes, DevBackend &backend);
void registerShareRoutes(Routes &routes, DevBackend &backend);
void registerPolicyRoutes(Routes &routes, DevBackend &backend);
void registerBridgeRoutes(Routes &routes, DevBackend &backend);
void registerBillingRoutes(Routes &routes, DevBackend &backend);

} // namespace devbackend
