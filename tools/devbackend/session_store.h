#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devbackend {

// One VPN session as the backend keeps it.
struct SessionEntry {
    std::string id;
    std::string ownerId;
    std::string sourceDeviceId;
    std::string sourceDeviceName;
    std::string targetType;
    std::string targetId;
    std::string targetName;
    std::string mode;
    std::string transport;
    std::string status = "active";
    std::chrono::system_clock::time_point startedAt;
    std::optional<std::chrono::system_clock::time_point> endedAt;
    long long downloadBytes = 0;
    long long uploadBytes = 0;

    [[nodiscard]] nlohmann::ordered_json toJson() const;
};

// How the backend picks routes, scriptable by tests: refuse direct requests with 422, or answer
// every request with one transport whatever was asked.
struct RoutePolicy {
    bool refuseDirect = false;
    std::optional<std::string> forcedTransport;
};

// Nodes an account may reach beyond its own list: shared with it, or in its groups.
struct NodeAccess {
    struct Shared {
        std::string deviceId;
        std::string ownerDisplayName;
    };
    struct Group {
        std::string id;
        std::string name;
        std::vector<std::string> deviceIds;
        // Who shared the group; empty for the user's own groups.
        std::string ownerDisplayName;
    };
    std::vector<Shared> shared;
    std::vector<Group> groups;

    [[nodiscard]] bool reaches(const std::string &deviceId) const;
};

// Sessions, relays and scripted billing answers of every account, in memory.
class SessionStore {
public:
    SessionEntry add(SessionEntry entry);
    bool end(const std::string &ownerId, const std::string &id);
    [[nodiscard]] std::vector<SessionEntry> list(const std::string &ownerId) const; // newest first
    // The active sessions of any account towards `targetId` (a node), oldest first.
    [[nodiscard]] std::vector<SessionEntry> activeTowards(const std::string &targetId) const;
    [[nodiscard]] std::optional<SessionEntry> get(const std::string &ownerId, const std::string &id) const;

    void setRoutePolicy(RoutePolicy policy);
    [[nodiscard]] RoutePolicy routePolicy() const;

    // The relay list: objects as GET /nodes/relays returns them.
    void setRelays(nlohmann::ordered_json relays);
    [[nodiscard]] nlohmann::ordered_json relays() const;

    // Test hook: GET /billing of an account answers exactly this from now on, whatever the
    // billing store holds (none: the billing store answers).
    void setBilling(const std::string &ownerId, nlohmann::ordered_json billing);
    [[nodiscard]] std::optional<nlohmann::ordered_json> billing(const std::string &ownerId) const;

    void setNodeAccess(const std::string &ownerId, NodeAccess access);
    [[nodiscard]] NodeAccess nodeAccess(const std::string &ownerId) const;

    // A few ended sessions between the account's devices, for the history.
    void seedDemo(const std::string &ownerId, const std::vector<std::pair<std::string, std::string>> &devices);

private:
    mutable std::mutex m_mutex;
    std::vector<SessionEntry> m_sessions;
    int m_nextId = 1;
    RoutePolicy m_policy;
    nlohmann::ordered_json m_relays = nlohmann::ordered_json::array();
    std::map<std::string, nlohmann::ordered_json> m_billing;
    std::map<std::string, NodeAccess> m_access;
};

} // namespace devbackend
