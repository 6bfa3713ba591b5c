/*
 * Holds node groups in a vector, each with its memberships inside it. Every public method takes
 * the one mutex for its whole run and matches on the owner, so a foreign group behaves like a
 * missing one. Results are copies, and changes go through the store's methods. Device ids are
 * stored as given; checking that the device exists and belongs to the account is up to the caller,
 * as the member route does.
 */
#include "group_store.h"

#include "device_store.h"

#include <algorithm>

namespace devbackend {

GroupRecord GroupStore::add(const std::string &ownerId, const std::string &name, std::optional<std::string> description) {
    std::lock_guard lock(m_mutex);
    const std::string now = isoTime(std::chrono::system_clock::now());
    // Groups and memberships draw from the same counter, so the numbers have gaps within each
    // kind: a first group is grp_1, its first member gm_2, the next group grp_3.
    GroupRecord group{"grp_" + std::to_string(m_next++), ownerId, name, std::move(description), now, now, {}};
    m_groups.push_back(group);
    return group;
}

std::vector<GroupRecord> GroupStore::list(const std::string &ownerId) const {
    std::lock_guard lock(m_mutex);
    std::vector<GroupRecord> found;
    std::copy_if(m_groups.begin(), m_groups.end(), std::back_inserter(found),
                 [&](const GroupRecord &g) { return g.ownerId == ownerId; });
    return found;
}

std::optional<GroupRecord> GroupStore::get(const std::string &ownerId, const std::string &id) const {
    std::lock_guard lock(m_mutex);
    for (const GroupRecord &group : m_groups) {
        if (group.id == id && group.ownerId == ownerId) {
            return group;
        }
    }
    return std::nullopt;
}

bool GroupStore::remove(const std::string &ownerId, const std::string &id) {
    std::lock_guard lock(m_mutex);
    const auto before = m_groups.size();
    // The size before and after tells whether anything matched, which becomes the return value.
    std::erase_if(m_groups, [&](const GroupRecord &g) { return g.id == id && g.ownerId == ownerId; });
    return m_groups.size() != before;
}

GroupStore::AddResult GroupStore::addMember(const std::string &ownerId, const std::string &groupId,
                                            const std::string &deviceId) {
    std::lock_guard lock(m_mutex);
    for (GroupRecord &group : m_groups) {
        if (group.id != groupId || group.ownerId != ownerId) {
            continue;
        }
        // The duplicate test and the insertion happen under one lock, so two requests at once
        // cannot both add the same device.
        if (std::any_of(group.members.begin(), group.members.end(),
                        [&](const GroupMembership &m) { return m.deviceId == deviceId; })) {
            return AddResult::AlreadyMember;
        }
        const std::string now = isoTime(std::chrono::system_clock::now());
        group.members.push_back({"gm_" + std::to_string(m_next++), deviceId, ownerId, now});
        // The new membership and the group carry the same timestamp text.
        group.updatedAt = now;
        return AddResult::Added;
    }
    return AddResult::NoGroup;
}

// Matches on the device id, not the membership id. False covers both a group that was not found
// and a device that was not in it.
bool GroupStore::removeMember(const std::string &ownerId, const std::string &groupId, const std::string &deviceId) {
    std::lock_guard lock(m_mutex);
    for (GroupRecord &group : m_groups) {
        if (group.id == groupId && group.ownerId == ownerId) {
            const auto before = group.members.size();
            std::erase_if(group.members, [&](const GroupMembership &m) { return m.deviceId == deviceId; });
            return group.members.size() != before;
        }
    }
    return false;
}

} // namespace devbackend
