/*
 * Holds the sessions of all owners in one list, in the order they were added, next to the settings
 * that steer the routes: route policy, relay list, and billing and node access per owner. add
 * gives a session its id, and end marks it as ended without removing it, so it stays in later
 * lists. The methods that touch this state lock m_mutex themselves and return copies; seedDemo
 * leaves the locking to add.
 */
#include "session_store.h"

#include "device_store.h"

#include <algorithm>

namespace devbackend {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

// The target fields appear twice, also as resolved_device_id and resolved_device_name, both from
// the same members. ended_at is null until an end time is set.
Json SessionEntry::toJson() const {
    return Json{{"id", id},
                {"source_device_id", sourceDeviceId},
                {"source_device_name", sourceDeviceName},
                {"target_type", targetType},
                {"target_id", targetId},
                {"target_name", targetName},
                {"resolved_device_id", targetId},
                {"resolved_device_name", targetName},
                {"mode", mode},
                {"active_transport", transport},
                {"status", status},
                {"started_at", isoTime(startedAt)},
                {"ended_at", endedAt ? Json(isoTime(*endedAt)) : Json(nullptr)},
                {"download_bytes", downloadBytes},
                {"upload_bytes", uploadBytes}};
}

SessionEntry SessionStore::add(SessionEntry entry) {
    std::lock_guard lock(m_mutex);
    entry.id = "sess_" + std::to_string(m_nextId++);
    // A start time still at the epoch counts as not set and becomes the current time. One set by
    // the caller is kept, which seedDemo needs for its past sessions.
    if (entry.startedAt == Clock::time_point{}) {
        entry.startedAt = Clock::now();
    }
    m_sessions.push_back(entry);
    return entry;
}

bool SessionStore::end(const std::string &ownerId, const std::string &id) {
    std::lock_guard lock(m_mutex);
    for (auto &session : m_sessions) {
        if (session.ownerId == ownerId && session.id == id) {
            // A session that has already ended keeps its first end time, and the call still
            // returns true because the session was found.
            if (session.status == "active") {
                session.status = "ended";
                session.endedAt = Clock::now();
            }
            return true;
        }
    }
    return false;
}

std::vector<SessionEntry> SessionStore::list(const std::string &ownerId) const {
    std::lock_guard lock(m_mutex);
    std::vector<SessionEntry> owned;
    // Walking backwards puts the session added last first. The order follows the adding, not
    // startedAt.
    for (auto it = m_sessions.rbegin(); it != m_sessions.rend(); ++it) {
        if (it->ownerId == ownerId) {
            owned.push_back(*it);
        }
    }
    return owned;
}

// Looks across all owners, since a session towards a device may have been opened by another
// account.
std::vector<SessionEntry> SessionStore::activeTowards(const std::string &targetId) const {
    std::lock_guard lock(m_mutex);
    std::vector<SessionEntry> active;
    for (const auto &session : m_sessions) {
        if (session.targetId == targetId && session.status == "active") {
            active.push_back(session);
        }
    }
    return active;
}

std::optional<SessionEntry> SessionStore::get(const std::string &ownerId, const std::string &id) const {
    std::lock_guard lock(m_mutex);
    for (const auto &session : m_sessions) {
        if (session.ownerId == ownerId && session.id == id) {
            return session;
        }
    }
    return std::nullopt;
}

void SessionStore::setRoutePolicy(RoutePolicy policy) {
    std::lock_guard lock(m_mutex);
    m_policy = std::move(policy);
}

RoutePolicy SessionStore::routePolicy() const {
    std::lock_guard lock(m_mutex);
    return m_policy;
}

void SessionStore::setRelays(Json relays) {
    std::lock_guard lock(m_mutex);
    m_relays = std::move(relays);
}

Json SessionStore::relays() const {
    std::lock_guard lock(m_mutex);
    return m_relays;
}

void SessionStore::setBilling(const std::string &ownerId, Json billing) {
    std::lock_guard lock(m_mutex);
    m_billing[ownerId] = std::move(billing);
}

// An empty result means nothing was set for this owner, which lets the caller fall back to another
// source.
std::optional<Json> SessionStore::billing(const std::string &ownerId) const {
    std::lock_guard lock(m_mutex);
    if (const auto it = m_billing.find(ownerId); it != m_billing.end()) {
        return it->second;
    }
    return std::nullopt;
}

// Says nothing about ownership: a device of the account itself gives false unless it is listed in
// a share or a group.
bool NodeAccess::reaches(const std::string &deviceId) const {
    for (const auto &entry : shared) {
        if (entry.deviceId == deviceId) {
            return true;
        }
    }
    for (const auto &group : groups) {
        if (std::find(group.deviceIds.begin(), group.deviceIds.end(), deviceId) != group.deviceIds.end()) {
            return true;
        }
    }
    return false;
}

void SessionStore::setNodeAccess(const std::string &ownerId, NodeAccess access) {
    std::lock_guard lock(m_mutex);
    m_access[ownerId] = std::move(access);
}

NodeAccess SessionStore::nodeAccess(const std::string &ownerId) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_access.find(ownerId);
    // An owner without an entry gets a default NodeAccess, and the read adds nothing to the map.
    return it == m_access.end() ? NodeAccess{} : it->second;
}

void SessionStore::seedDemo(const std::string &ownerId, const std::vector<std::pair<std::string, std::string>> &devices) {
    // The table below uses the indexes 0, 1 and size() - 1, so it needs two devices. With exactly
    // two, the last index is 1 as well and all three sessions join the same pair.
    if (devices.size() < 2) {
        return;
    }
    const auto now = Clock::now();
    // source and target are indexes into devices; down and up are byte counts.
    struct Past {
        size_t source;
        size_t target;
        const char *mode;
        const char *transport;
        int hoursAgo;
        int minutes;
        long long down;
        long long up;
    };
    // Oldest first, so that the list (newest first) reads by time.
    const Past past[] = {
        {1, 0, "exit", "hub", 100, 240, 0, 0},
        {devices.size() - 1, 0, "peer", "hub", 52, 12, 18874368, 4194304},
        {1, 0, "exit", "direct", 30, 95, 734003200, 52428800},
    };
    for (const Past &p : past) {
        SessionEntry entry;
        entry.ownerId = ownerId;
        entry.sourceDeviceId = devices[p.source].first;
        entry.sourceDeviceName = devices[p.source].second;
        entry.targetType = "device";
        entry.targetId = devices[p.target].first;
        entry.targetName = devices[p.target].second;
        entry.mode = p.mode;
        entry.transport = p.transport;
        entry.status = "ended";
        // Times count back from one shared now. The last row starts 30 hours ago and lasts 95
        // minutes, so it ended 28 hours and 25 minutes ago.
        entry.startedAt = now - std::chrono::hours(p.hoursAgo);
        entry.endedAt = entry.startedAt + std::chrono::minutes(p.minutes);
        entry.downloadBytes = p.down;
        entry.uploadBytes = p.up;
        // Each call appends another three sessions, so seeding the same owner twice doubles them.
        add(entry);
    }
}

} // namespace devbackend
