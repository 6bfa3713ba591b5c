/*
 * Keeps sync hosts, folders, schedules and jobs in memory as JSON objects, grouped by the account
 * that owns them. Hosts come first: a folder can only be added to a registered host, and a job
 * only to an existing schedule. Reads that cross accounts go through the host's "is_shared" flag,
 * while changes stay within the caller's own entries. Each method holds the one mutex for its
 * whole body and returns copies, so callers never see a half-made change. The mutex is not
 * recursive, so a method here must not call another public one.
 */
#include "sync_store.h"

#include "device_store.h"

namespace devbackend {

using Json = nlohmann::ordered_json;

// Replaces the stored registration as a whole, so a missing "is_shared" or previous token is not
// filled in here. registerHost merges instead.
void SyncStore::setHost(const std::string &ownerId, const std::string &deviceId, Json host) {
    std::lock_guard lock(m_mutex);
    m_hosts[{ownerId, deviceId}] = std::move(host);
}

std::optional<Json> SyncStore::host(const std::string &ownerId, const std::string &deviceId) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_hosts.find({ownerId, deviceId});
    return it == m_hosts.end() ? std::nullopt : std::optional(it->second);
}

std::optional<Json> SyncStore::usableHost(const std::string &ownerId, const std::string &deviceId) const {
    std::lock_guard lock(m_mutex);
    // The key is the pair of account and device, so one device id may stand under two accounts.
    // The caller's own entry wins, shared or not.
    if (const auto own = m_hosts.find({ownerId, deviceId}); own != m_hosts.end()) {
        return own->second;
    }
    // Folders and schedules accept a shared host, so its registration must be readable too.
    for (const auto &[key, host] : m_hosts) {
        if (key.second == deviceId && host.value("is_shared", false)) {
            return host;
        }
    }
    return std::nullopt;
}

Json SyncStore::registerHost(const std::string &ownerId, const std::string &deviceId, Json fields) {
    std::lock_guard lock(m_mutex);
    Json &host = m_hosts[{ownerId, deviceId}];
    // Compared before the new fields are copied in, as the copy overwrites the old token. With "a"
    // stored, registering "b" makes "a" the previous token; registering "b" once more changes
    // neither. A first registration has no token yet and is no rotation.
    const bool rotated = host.contains("agent_token") && host["agent_token"] != fields["agent_token"];
    if (rotated) {
        host["previous_agent_token"] = host["agent_token"];
        host["token_rotated_at"] = isoTime(std::chrono::system_clock::now());
    }
    host["device_id"] = deviceId;
    for (auto &[key, value] : fields.items()) {
        host[key] = value;
    }
    // These defaults come after the copy, so that values sent by the caller or kept from an
    // earlier registration stand.
    if (!host.contains("previous_agent_token")) {
        host["previous_agent_token"] = nullptr;
    }
    if (!host.contains("is_shared")) {
        host["is_shared"] = false;
    }
    return host;
}

std::optional<Json> SyncStore::setHostShared(const std::string &ownerId, const std::string &deviceId, bool shared) {
    std::lock_guard lock(m_mutex);
    const auto it = m_hosts.find({ownerId, deviceId});
    if (it == m_hosts.end()) {
        return std::nullopt;
    }
    it->second["is_shared"] = shared;
    return it->second;
}

// Gives only the id and name, so another account's tokens do not leave the store this way.
std::vector<Json> SyncStore::sharedHosts(const std::string &ownerId) const {
    std::lock_guard lock(m_mutex);
    std::vector<Json> found;
    for (const auto &[key, host] : m_hosts) {
        if (key.first != ownerId && host.value("is_shared", false)) {
            found.push_back(Json{{"device_id", key.second}, {"device_name", host.value("device_name", "")}});
        }
    }
    return found;
}

std::optional<std::vector<Json>> SyncStore::folders(const std::string &ownerId, const std::string &hostId) const {
    std::lock_guard lock(m_mutex);
    for (const auto &[key, host] : m_hosts) {
        if (key.second != hostId || (key.first != ownerId && !host.value("is_shared", false))) {
            continue;
        }
        std::vector<Json> found;
        // Reads the list of the host's owner, key.first, not the caller's: on a shared host the
        // folders belong to the other account.
        if (const auto it = m_folders.find(key.first); it != m_folders.end()) {
            for (const auto &folder : it->second) {
                if (folder.value("device_id", "") == hostId) {
                    found.push_back(folder);
                }
            }
        }
        // A usable host without folders gives an empty list, which callers can tell from the
        // nullopt of an unknown or private host.
        return found;
    }
    return std::nullopt;
}

std::optional<Json> SyncStore::addFolder(const std::string &ownerId, const std::string &hostId,
                                         const std::string &displayName, const std::string &path) {
    std::lock_guard lock(m_mutex);
    const auto host = m_hosts.find({ownerId, hostId});
    if (host == m_hosts.end()) {
        return std::nullopt;
    }
    // One counter numbers folders, schedules and jobs: a first folder "fld_1" may be followed by
    // "sched_2". The device name is copied now, so a later change to the host's name does not
    // reach this folder.
    Json folder{{"id", "fld_" + std::to_string(m_next++)},
                {"device_id", hostId},
                {"device_name", host->second.value("device_name", "")},
                {"display_name", displayName},
                {"path", path},
                {"created_at", isoTime(std::chrono::system_clock::now())}};
    m_folders[ownerId].push_back(folder);
    return folder;
}

// Looks only in the caller's own list, so another account's folder id returns false even when its
// host is shared.
bool SyncStore::removeFolder(const std::string &ownerId, const std::string &folderId) {
    std::lock_guard lock(m_mutex);
    auto &list = m_folders[ownerId];
    const auto before = list.size();
    std::erase_if(list, [&](const Json &folder) { return folder.value("id", "") == folderId; });
    return list.size() != before;
}

// Searches the lists of all accounts, since the id alone does not tell who owns the folder. A
// folder on another account's private host ends in the same nullopt as an unknown id.
std::optional<Json> SyncStore::folder(const std::string &ownerId, const std::string &folderId) const {
    std::lock_guard lock(m_mutex);
    for (const auto &[owner, list] : m_folders) {
        for (const auto &folder : list) {
            if (folder.value("id", "") != folderId) {
                continue;
            }
            const auto host = m_hosts.find({owner, folder.value("device_id", "")});
            if (owner == ownerId || (host != m_hosts.end() && host->second.value("is_shared", false))) {
                return folder;
            }
        }
    }
    return std::nullopt;
}

std::optional<Json> SyncStore::setScheduleEnabled(const std::string &ownerId, const std::string &id, bool enabled) {
    std::lock_guard lock(m_mutex);
    for (auto &schedule : m_schedules[ownerId]) {
        if (schedule.value("id", "") == id) {
            schedule["enabled"] = enabled;
            schedule["updated_at"] = isoTime(std::chrono::system_clock::now());
            return schedule;
        }
    }
    return std::nullopt;
}

bool SyncStore::removeSchedule(const std::string &ownerId, const std::string &id) {
    std::lock_guard lock(m_mutex);
    auto &list = m_schedules[ownerId];
    const auto before = list.size();
    std::erase_if(list, [&](const Json &schedule) { return schedule.value("id", "") == id; });
    return list.size() != before;
}

// Walks the jobs from the back, where addJob puts new ones, and stops once the limit is reached.
// With jobs 1 to 5 all from this device and a limit of 2, it returns 5 and 4; a limit of 0 returns
// nothing.
std::vector<Json> SyncStore::jobsOfDevice(const std::string &ownerId, const std::string &deviceId, size_t limit) const {
    std::lock_guard lock(m_mutex);
    std::vector<Json> found;
    const auto jobs = m_jobs.find(ownerId);
    if (jobs == m_jobs.end()) {
        return found;
    }
    for (auto it = jobs->second.rbegin(); it != jobs->second.rend() && found.size() < limit; ++it) {
        if (it->value("source_device_id", "") == deviceId) {
            found.push_back(*it);
        }
    }
    return found;
}

Json SyncStore::addSchedule(const std::string &ownerId, Json schedule) {
    std::lock_guard lock(m_mutex);
    if (!schedule.contains("id")) {
        schedule["id"] = "sched_" + std::to_string(m_next++);
    }
    m_schedules[ownerId].push_back(schedule);
    return schedule;
}

std::vector<Json> SyncStore::schedules(const std::string &ownerId, const std::string &deviceId) const {
    std::lock_guard lock(m_mutex);
    std::vector<Json> found;
    if (const auto it = m_schedules.find(ownerId); it != m_schedules.end()) {
        // Newest first, like the app's own list after a create.
        for (auto schedule = it->second.rbegin(); schedule != it->second.rend(); ++schedule) {
            if (schedule->value("source_device_id", "") == deviceId) {
                found.push_back(*schedule);
            }
        }
    }
    return found;
}

bool SyncStore::addJob(const std::string &ownerId, Json job) {
    std::lock_guard lock(m_mutex);
    const auto it = m_schedules.find(ownerId);
    if (it == m_schedules.end()) {
        return false;
    }
    for (auto &schedule : it->second) {
        if (schedule.value("id", "") == job.value("schedule_id", "")) {
            // One time value serves both stamps, so the schedule's last run equals the creation
            // time of its newest job.
            const std::string now = isoTime(std::chrono::system_clock::now());
            schedule["last_run_at"] = now;
            job["id"] = "job_" + std::to_string(m_next++);
            // Name and source device are copied from the schedule, replacing what the caller sent.
            // The job therefore keeps them after the schedule is removed, and jobsOfDevice can
            // filter without looking the schedule up.
            job["schedule_name"] = schedule.value("display_name", "");
            job["source_device_id"] = schedule.value("source_device_id", "");
            job["created_at"] = now;
            m_jobs[ownerId].push_back(job);
            return true;
        }
    }
    return false;
}

std::vector<Json> SyncStore::jobs(const std::string &ownerId) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_jobs.find(ownerId);
    return it == m_jobs.end() ? std::vector<Json>{} : std::vector<Json>(it->second.rbegin(), it->second.rend());
}

} // namespace devbackend
