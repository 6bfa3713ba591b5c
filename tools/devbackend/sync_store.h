#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devbackend {

// The file sync catalogue: sync hosts with their agent tokens, the folders they expose,
// schedules and finished jobs.
class SyncStore {
public:
    using Json = nlohmann::ordered_json;

    // A host registration as GET /sync/host/{id} returns it.
    void setHost(const std::string &ownerId, const std::string &deviceId, Json host);
    [[nodiscard]] std::optional<Json> host(const std::string &ownerId, const std::string &deviceId) const;
    // The owner's own host, or another account's host that is shared; none otherwise.
    [[nodiscard]] std::optional<Json> usableHost(const std::string &ownerId, const std::string &deviceId) const;
    // Registers (or re-registers) a host: a new token moves the old one to
    // "previous_agent_token"; sharing is kept.
    Json registerHost(const std::string &ownerId, const std::string &deviceId, Json fields);
    std::optional<Json> setHostShared(const std::string &ownerId, const std::string &deviceId, bool shared);
    // Other accounts' hosts that are shared (device_id, device_name; online filled by the caller).
    [[nodiscard]] std::vector<Json> sharedHosts(const std::string &ownerId) const;

    // The folders of a host the owner may use (its own or a shared one); none otherwise.
    [[nodiscard]] std::optional<std::vector<Json>> folders(const std::string &ownerId, const std::string &hostId) const;
    // Adds a folder to one of the owner's hosts; none when the device is not its host.
    std::optional<Json> addFolder(const std::string &ownerId, const std::string &hostId, const std::string &displayName,
                                  const std::string &path);
    bool removeFolder(const std::string &ownerId, const std::string &folderId);
    // A folder the owner may back up to.
    [[nodiscard]] std::optional<Json> folder(const std::string &ownerId, const std::string &folderId) const;

    // Adds a schedule (its "id" is given when missing) and returns it; lists are newest first.
    nlohmann::ordered_json addSchedule(const std::string &ownerId, nlohmann::ordered_json schedule);
    [[nodiscard]] std::vector<nlohmann::ordered_json> schedules(const std::string &ownerId, const std::string &deviceId) const;
    // Sets "enabled" (and stamps "updated_at"); none for an unknown schedule.
    std::optional<Json> setScheduleEnabled(const std::string &ownerId, const std::string &id, bool enabled);
    bool removeSchedule(const std::string &ownerId, const std::string &id);

    // Records a finished run and stamps the schedule's last run; false for an unknown schedule.
    bool addJob(const std::string &ownerId, nlohmann::ordered_json job);
    [[nodiscard]] std::vector<nlohmann::ordered_json> jobs(const std::string &ownerId) const;
    // Newest first: the jobs of the schedules whose source is `deviceId`, at most `limit`.
    [[nodiscard]] std::vector<Json> jobsOfDevice(const std::string &ownerId, const std::string &deviceId, size_t limit) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, nlohmann::ordered_json> m_hosts;
    std::map<std::string, std::vector<nlohmann::ordered_json>> m_schedules;
    std::map<std::string, std::vector<nlohmann::ordered_json>> m_jobs;
    std::map<std::string, std::vector<Json>> m_folders; // by owner
    int m_next = 1;
};

} // namespace devbackend
