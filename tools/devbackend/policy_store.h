#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devbackend {

struct DnsRecord {
    std::string id;
    std::string ownerId;
    std::string hostname;
    std::string ipAddress;
    bool isShared = false;
    std::chrono::system_clock::time_point createdAt;
};

struct FirewallRule {
    long long id = 0;
    std::string protocol;
    int portFrom = 0;
    int portTo = 0;
    std::string direction;
    std::string action;
    int priority = 100;
    std::optional<std::string> note;
};

struct FirewallConfig {
    std::string mode = "preset";
    std::optional<std::string> presetId; // none: unrestricted
    std::vector<FirewallRule> rules;
};

// Each account's DNS entries and each device's firewall policy, in memory.
class PolicyStore {
public:
    // DNS entries: a host name is the owner's once (case does not count).
    enum class DnsResult { Done, NotFound, Taken };
    DnsResult addDns(DnsRecord &record);
    [[nodiscard]] std::vector<DnsRecord> dns(const std::string &ownerId) const;
    std::optional<DnsRecord> setDnsShared(const std::string &ownerId, const std::string &id, bool shared);
    bool removeDns(const std::string &ownerId, const std::string &id);

    // Firewalls by device id; the routes check that the device is the caller's.
    [[nodiscard]] FirewallConfig firewall(const std::string &deviceId) const;
    // A preset removes every custom rule.
    FirewallConfig applyPreset(const std::string &deviceId, const std::string &presetId);
    // A rule puts the device into custom-rules mode.
    FirewallRule addRule(const std::string &deviceId, FirewallRule rule);
    bool removeRule(const std::string &deviceId, long long ruleId);
    void clearFirewall(const std::string &deviceId);

    // The presets the backend offers, in order.
    static nlohmann::ordered_json presets();
    static bool isPreset(const std::string &id);

private:
    mutable std::mutex m_mutex;
    std::vector<DnsRecord> m_dns;
    std::map<std::string, FirewallConfig> m_firewalls;
    int m_nextDns = 1;
    long long m_nextRule = 1;
};

} // namespace devbackend
