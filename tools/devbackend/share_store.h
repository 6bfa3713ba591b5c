#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devbackend {

using TimePoint = std::chrono::system_clock::time_point;

struct InviteRecord {
    std::string id;
    std::string senderId;
    std::string recipientId;
    std::string recipientHandle;
    std::string resourceType; // "device" or "node_group"
    std::string resourceId;
    std::string permission = "use_only";
    std::string status = "pending"; // "pending", "accepted", "rejected", "revoked"
    std::optional<std::string> shareId;
    std::optional<std::string> message;
    std::optional<TimePoint> expiresAt;
    TimePoint createdAt;
};

struct ShareRecord {
    std::string id;
    std::string ownerId;
    std::string recipientId;
    std::string resourceType;
    std::string resourceId;
    std::optional<TimePoint> expiresAt;
    std::optional<TimePoint> disabledAt;
    bool revoked = false;
    TimePoint createdAt;

    // Still usable by its recipient at `now` (enabled or not).
    [[nodiscard]] bool live(TimePoint now) const { return !revoked && (!expiresAt || *expiresAt > now); }
};

enum class ShareOutcome { Done, NotFound, NotPending, Expired, LimitReached };

// Invites and the shares they become, in memory. Every operation names the user asking and
// finds only what that user may see: another user's invite or share is "not found".
class ShareStore {
public:
    static constexpr int defaultShareLimit = 3;

    InviteRecord addInvite(InviteRecord invite);
    [[nodiscard]] std::vector<InviteRecord> outgoing(const std::string &userId) const; // oldest first
    [[nodiscard]] std::vector<InviteRecord> incoming(const std::string &userId) const; // pending only
    // An invite between the two users for the resource that still waits or already gave a live share.
    [[nodiscard]] bool hasOpenInvite(const std::string &senderId, const std::string &recipientId,
                                     const std::string &resourceType, const std::string &resourceId, TimePoint now) const;

    ShareOutcome cancelInvite(const std::string &userId, const std::string &inviteId);
    ShareOutcome answerInvite(const std::string &userId, const std::string &inviteId, bool accept, TimePoint now);
    // The owner cancels or the recipient drops a share.
    ShareOutcome revoke(const std::string &userId, const std::string &shareId);
    ShareOutcome setEnabled(const std::string &userId, const std::string &shareId, bool enabled, TimePoint now);
    ShareOutcome setExpiry(const std::string &userId, const std::string &shareId, std::optional<TimePoint> expiresAt);

    // Live shares the user received, in the order they were accepted.
    [[nodiscard]] std::vector<ShareRecord> received(const std::string &userId, TimePoint now) const;
    [[nodiscard]] int enabledCount(const std::string &userId, TimePoint now) const;
    [[nodiscard]] std::optional<ShareRecord> share(const std::string &id) const;

    // How many received shares the user's plan lets be enabled; negative: unlimited.
    void setShareLimit(const std::string &userId, int limit);
    [[nodiscard]] int shareLimit(const std::string &userId) const;

private:
    [[nodiscard]] int enabledCountLocked(const std::string &userId, TimePoint now) const;
    InviteRecord *inviteOfShare(const std::string &shareId);

    mutable std::mutex m_mutex;
    std::vector<InviteRecord> m_invites;
    std::vector<ShareRecord> m_shares;
    std::map<std::string, int> m_limits;
    int m_next = 1;
};

// ISO-8601 with a Z or an offset, fractions allowed; none when the text is not one.
std::optional<TimePoint> parseIsoTime(const std::string &text);

} // namespace devbackend
