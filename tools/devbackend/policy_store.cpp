/*
 * Keeps DNS entries in one list for all owners and firewalls in a map by device id. The methods
 * that touch this state hold m_mutex for their whole body and hand out copies, so callers keep no
 * reference into it, and a method must not call another locking one because std::mutex is not
 * recursive. A firewall moves between two states: applyPreset names a preset and drops the rules,
 * addRule drops the preset and appends a rule. Device ownership and preset ids are not checked
 * here, so callers do that first.
 */
#include "policy_store.h"

#include <algorithm>
#include <cctype>

namespace devbackend {

namespace {
// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}
} // namespace

PolicyStore::DnsResult PolicyStore::addDns(DnsRecord &record) {
    std::lock_guard lock(m_mutex);
    // With "NAS.home" stored, the same owner is refused "nas.home" while another owner may add it.
    // The stored name keeps its spelling.
    const bool taken = std::any_of(m_dns.begin(), m_dns.end(), [&](const DnsRecord &r) {
        return r.ownerId == record.ownerId && lower(r.hostname) == lower(record.hostname);
    });
    if (taken) {
        return DnsResult::Taken;
    }
    // Written to the caller's record before the copy goes into the list, so both carry the same id
    // and time.
    record.id = "dns_" + std::to_string(m_nextDns++);
    record.createdAt = std::chrono::system_clock::now();
    m_dns.push_back(record);
    return DnsResult::Done;
}

std::vector<DnsRecord> PolicyStore::dns(const std::string &ownerId) const {
    std::lock_guard lock(m_mutex);
    std::vector<DnsRecord> out;
    std::copy_if(m_dns.begin(), m_dns.end(), std::back_inserter(out), [&](const DnsRecord &r) { return r.ownerId == ownerId; });
    return out;
}

std::optional<DnsRecord> PolicyStore::setDnsShared(const std::string &ownerId, const std::string &id, bool shared) {
    std::lock_guard lock(m_mutex);
    for (DnsRecord &record : m_dns) {
        if (record.id == id && record.ownerId == ownerId) {
            record.isShared = shared;
            return record;
        }
    }
    return std::nullopt;
}

bool PolicyStore::removeDns(const std::string &ownerId, const std::string &id) {
    std::lock_guard lock(m_mutex);
    return std::erase_if(m_dns, [&](const DnsRecord &r) { return r.id == id && r.ownerId == ownerId; }) > 0;
}

FirewallConfig PolicyStore::firewall(const std::string &deviceId) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_firewalls.find(deviceId);
    // find, unlike operator[], adds no entry for a device that is merely read.
    return it == m_firewalls.end() ? FirewallConfig{} : it->second;
}

FirewallConfig PolicyStore::applyPreset(const std::string &deviceId, const std::string &presetId) {
    std::lock_guard lock(m_mutex);
    FirewallConfig &config = m_firewalls[deviceId];
    config.mode = "preset";
    config.presetId = presetId;
    config.rules.clear();
    return config;
}

FirewallRule PolicyStore::addRule(const std::string &deviceId, FirewallRule rule) {
    std::lock_guard lock(m_mutex);
    FirewallConfig &config = m_firewalls[deviceId];
    config.mode = "custom";
    config.presetId.reset();
    // The counter is shared by all devices, so a rule id is unique across the store.
    rule.id = m_nextRule++;
    config.rules.push_back(rule);
    return rule;
}

bool PolicyStore::removeRule(const std::string &deviceId, long long ruleId) {
    std::lock_guard lock(m_mutex);
    const auto it = m_firewalls.find(deviceId);
    // Removing the last rule leaves the mode at "custom" with an empty list.
    return it != m_firewalls.end() && std::erase_if(it->second.rules, [&](const FirewallRule &r) { return r.id == ruleId; }) > 0;
}

void PolicyStore::clearFirewall(const std::string &deviceId) {
    std::lock_guard lock(m_mutex);
    m_firewalls.erase(deviceId);
}

nlohmann::ordered_json PolicyStore::presets() {
    return nlohmann::ordered_json::array(
        {{{"id", "block_inbound"},
          {"display_name", "Block inbound"},
          {"description", "New connections from other devices are refused; everything this device starts works."}},
         {{"id", "web_only"},
          {"display_name", "Web only"},
          {"description", "Only web traffic (HTTP, HTTPS and DNS) leaves this device."}},
         {{"id", "gaming"},
          {"display_name", "Gaming"},
          {"description", "Opens the usual game and voice chat ports; remote administration stays closed."}},
         {{"id", "lockdown"}, {"display_name", "Lockdown"}, {"description", nullptr}}});
}

bool PolicyStore::isPreset(const std::string &id) {
    // Searching presets() itself keeps that list the single source of valid ids.
    for (const auto &preset : presets()) {
        if (preset["id"] == id) {
            return true;
        }
    }
    return false;
}

} // namespace devbackend
