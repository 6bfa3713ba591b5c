#include "sync_store.h"

#include "device_store.h"

namespace devbackend {

using Json = nlohmann::ordered_json;

void SyncStore::setHost(const std::string &ownerId, const std::string &deviceId, Json host) {
    std::lock_guard lock(m_mutex);
    m_hosts[{ownerId, deviceId}] = std::move(host);
}

std::optional<Json> SyncStore::host(const std::string &ownerId, const std::string &deviceId) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_hosts.find({ownerId, deviceId});
    return it == m_hosts.end() ? std::nullopt : std::optional(it->second);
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
        for (const auto &schedule : it->second) {
            if (schedule.value("source_device_id", "") == deviceId) {
                found.push_back(schedule);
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
            const std::string now = isoTime(std::chrono::system_clock::now());
            schedule["last_run_at"] = now;
            job["id"] = "job_" + std::to_string(m_next++);
            job["schedule_name"] = schedule.value("display_name", "");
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
