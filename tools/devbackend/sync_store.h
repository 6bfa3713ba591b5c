#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devbackend {

// The file sync catalogue: sync hosts with their agent tokens, schedules and finished jobs.
class SyncStore {
public:
    // A host registration as GET /sync/host/{id} returns it.
    void setHost(const std::string &ownerId, const std::string &deviceId, nlohmann::ordered_json host);
    [[nodiscard]] std::optional<nlohmann::ordered_json> host(const std::string &ownerId, const std::string &deviceId) const;

    // Adds a schedule (its "id" is given when missing) and returns it.
    nlohmann::ordered_json addSchedule(const std::string &ownerId, nlohmann::ordered_json schedule);
    [[nodiscard]] std::vector<nlohmann::ordered_json> schedules(const std::string &ownerId, const std::string &deviceId) const;

    // Records a finished run and stamps the schedule's last run; false for an unknown schedule.
    bool addJob(const std::string &ownerId, nlohmann::ordered_json job);
    [[nodiscard]] std::vector<nlohmann::ordered_json> jobs(const std::string &ownerId) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, nlohmann::ordered_json> m_hosts;
    std::map<std::string, std::vector<nlohmann::ordered_json>> m_schedules;
    std::map<std::string, std::vector<nlohmann::ordered_json>> m_jobs;
    int m_next = 1;
};

} // namespace devbackend
