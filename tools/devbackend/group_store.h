#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devbackend {

// A membership of a device in a node group.
struct GroupMembership {
    std::string id;
    std::string deviceId;
    std::string addedByUserId;
    std::string createdAt;
};

struct GroupRecord {
    std::string id;
    std::string ownerId;
    std::string name;
    std::optional<std::string> description;
    std::string createdAt;
    std::string updatedAt;
    std::vector<GroupMembership> members;
};

// Every account's node groups, in memory. Only the owner reads or changes a group.
class GroupStore {
public:
    GroupRecord add(const std::string &ownerId, const std::string &name, std::optional<std::string> description);
    // The owner's groups in creation order.
    [[nodiscard]] std::vector<GroupRecord> list(const std::string &ownerId) const;
    [[nodiscard]] std::optional<GroupRecord> get(const std::string &ownerId, const std::string &id) const;
    bool remove(const std::string &ownerId, const std::string &id);
    enum class AddResult { Added, NoGroup, AlreadyMember };
    AddResult addMember(const std::string &ownerId, const std::string &groupId, const std::string &deviceId);
    bool removeMember(const std::string &ownerId, const std::string &groupId, const std::string &deviceId);

private:
    mutable std::mutex m_mutex;
    std::vector<GroupRecord> m_groups;
    int m_next = 1;
};

} // namespace devbackend
