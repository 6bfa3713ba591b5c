/*
 * Keeps invites and the shares they turn into in two vectors, guarded by one mutex that each
 * public method takes for its whole run. Accepting an invite creates a share and writes its id
 * back into the invite; that link lets later changes to the share reach the invite and lets the
 * duplicate check find the share. Records are marked rather than erased, and expiry is worked out
 * from the time the caller passes in, so nothing has to run in the background. Private helpers
 * expect the lock to be held already. The ISO time parser at the end stands apart and touches no
 * store state.
 */
#include "share_store.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <regex>

namespace devbackend {

InviteRecord ShareStore::addInvite(InviteRecord invite) {
    std::lock_guard lock(m_mutex);
    // Invites and shares draw from one counter, so numbers are unique across both: inv_1 accepted
    // next gives shr_2, and the next invite is inv_3.
    invite.id = "inv_" + std::to_string(m_next++);
    m_invites.push_back(invite);
    return invite;
}

// Returns copies, so the caller can use the list after the lock is released without seeing later
// changes.
std::vector<InviteRecord> ShareStore::outgoing(const std::string &userId) const {
    std::lock_guard lock(m_mutex);
    std::vector<InviteRecord> out;
    std::copy_if(m_invites.begin(), m_invites.end(), std::back_inserter(out),
                 [&](const InviteRecord &invite) { return invite.senderId == userId; });
    return out;
}

std::vector<InviteRecord> ShareStore::incoming(const std::string &userId) const {
    std::lock_guard lock(m_mutex);
    std::vector<InviteRecord> out;
    std::copy_if(m_invites.begin(), m_invites.end(), std::back_inserter(out), [&](const InviteRecord &invite) {
        return invite.recipientId == userId && invite.status == "pending";
    });
    return out;
}

bool ShareStore::hasOpenInvite(const std::string &senderId, const std::string &recipientId,
                               const std::string &resourceType, const std::string &resourceId, TimePoint now) const {
    std::lock_guard lock(m_mutex);
    return std::any_of(m_invites.begin(), m_invites.end(), [&](const InviteRecord &invite) {
        if (invite.senderId != senderId || invite.recipientId != recipientId || invite.resourceType != resourceType ||
            invite.resourceId != resourceId) {
            return false;
        }
        if (invite.status == "pending") {
            return true;
        }
        // Rejected and revoked invites do not count as open. An accepted one counts only through
        // its share, which may have expired since.
        if (invite.status != "accepted" || !invite.shareId) {
            return false;
        }
        const auto share = std::find_if(m_shares.begin(), m_shares.end(),
                                        [&](const ShareRecord &s) { return s.id == *invite.shareId; });
        return share != m_shares.end() && share->live(now);
    });
}

// Works only while the invite is pending. Once accepted it gives NotPending, and access has to be
// ended through revoke on the share.
ShareOutcome ShareStore::cancelInvite(const std::string &userId, const std::string &inviteId) {
    std::lock_guard lock(m_mutex);
    for (InviteRecord &invite : m_invites) {
        if (invite.id == inviteId && invite.senderId == userId) {
            if (invite.status != "pending") {
                return ShareOutcome::NotPending;
            }
            invite.status = "revoked";
            return ShareOutcome::Done;
        }
    }
    return ShareOutcome::NotFound;
}

ShareOutcome ShareStore::answerInvite(const std::string &userId, const std::string &inviteId, bool accept, TimePoint now) {
    std::lock_guard lock(m_mutex);
    for (InviteRecord &invite : m_invites) {
        if (invite.id != inviteId || invite.recipientId != userId) {
            continue;
        }
        if (invite.status != "pending") {
            return ShareOutcome::NotPending;
        }
        // Rejecting comes before the expiry check, so an invite that has run out can still be
        // turned down and leaves the recipient's pending list.
        if (!accept) {
            invite.status = "rejected";
            return ShareOutcome::Done;
        }
        // No share is made and the status stays as it was; expiry is judged afresh on each
        // attempt.
        if (invite.expiresAt && *invite.expiresAt <= now) {
            return ShareOutcome::Expired;
        }
        ShareRecord share;
        share.id = "shr_" + std::to_string(m_next++);
        share.ownerId = invite.senderId;
        share.recipientId = invite.recipientId;
        share.resourceType = invite.resourceType;
        share.resourceId = invite.resourceId;
        share.expiresAt = invite.expiresAt;
        share.createdAt = now;
        // Beyond the plan's limit a new share arrives switched off, for the recipient to choose.
        const int limit = m_limits.contains(userId) ? m_limits.at(userId) : defaultShareLimit;
        // The new share is not in m_shares yet, so this counts the others. With the default of 3,
        // two enabled shares let it start enabled, while three make it start disabled; accepting
        // succeeds either way. A negative limit skips the count.
        if (limit >= 0 && enabledCountLocked(userId, now) >= limit) {
            share.disabledAt = now;
        }
        m_shares.push_back(share);
        invite.status = "accepted";
        invite.shareId = share.id;
        return ShareOutcome::Done;
    }
    return ShareOutcome::NotFound;
}

// Call with m_mutex held. The pointer goes into m_invites, so it must not be kept past the lock or
// past an insertion. Null means no invite carries this share id.
InviteRecord *ShareStore::inviteOfShare(const std::string &shareId) {
    for (InviteRecord &invite : m_invites) {
        if (invite.shareId && *invite.shareId == shareId) {
            return &invite;
        }
    }
    return nullptr;
}

ShareOutcome ShareStore::revoke(const std::string &userId, const std::string &shareId) {
    std::lock_guard lock(m_mutex);
    for (ShareRecord &share : m_shares) {
        if (share.id == shareId && !share.revoked && (share.ownerId == userId || share.recipientId == userId)) {
            share.revoked = true;
            // Marking the invite as well keeps the sender's outgoing list in step with the share.
            if (InviteRecord *invite = inviteOfShare(shareId)) {
                invite->status = "revoked";
            }
            return ShareOutcome::Done;
        }
    }
    return ShareOutcome::NotFound;
}

ShareOutcome ShareStore::setEnabled(const std::string &userId, const std::string &shareId, bool enabled, TimePoint now) {
    std::lock_guard lock(m_mutex);
    for (ShareRecord &share : m_shares) {
        // A revoked or expired share is treated as absent, so the caller gets NotFound for it.
        if (share.id != shareId || share.recipientId != userId || !share.live(now)) {
            continue;
        }
        if (!enabled) {
            // Switching off twice keeps the first disabledAt and still reports Done.
            if (!share.disabledAt) {
                share.disabledAt = now;
            }
            return ShareOutcome::Done;
        }
        // Enabling a share that is already on succeeds without a count; otherwise a user exactly
        // at the limit would be refused for a request that changes nothing.
        if (share.disabledAt) {
            const int limit = m_limits.contains(userId) ? m_limits.at(userId) : defaultShareLimit;
            if (limit >= 0 && enabledCountLocked(userId, now) >= limit) {
                return ShareOutcome::LimitReached;
            }
            share.disabledAt.reset();
        }
        return ShareOutcome::Done;
    }
    return ShareOutcome::NotFound;
}

ShareOutcome ShareStore::setExpiry(const std::string &userId, const std::string &shareId, std::optional<TimePoint> expiresAt) {
    std::lock_guard lock(m_mutex);
    for (ShareRecord &share : m_shares) {
        // Tests revoked rather than live(), so the owner can bring an expired share back with a
        // later time or none. The time is taken as given; checking that it lies ahead is up to the
        // caller.
        if (share.id == shareId && share.ownerId == userId && !share.revoked) {
            share.expiresAt = expiresAt;
            if (InviteRecord *invite = inviteOfShare(shareId)) {
                invite->expiresAt = expiresAt;
            }
            return ShareOutcome::Done;
        }
    }
    return ShareOutcome::NotFound;
}

std::vector<ShareRecord> ShareStore::received(const std::string &userId, TimePoint now) const {
    std::lock_guard lock(m_mutex);
    std::vector<ShareRecord> out;
    std::copy_if(m_shares.begin(), m_shares.end(), std::back_inserter(out),
                 [&](const ShareRecord &share) { return share.recipientId == userId && share.live(now); });
    return out;
}

// Call with m_mutex held. Expired shares drop out by themselves through live(now), which frees
// their places under the limit.
int ShareStore::enabledCountLocked(const std::string &userId, TimePoint now) const {
    return int(std::count_if(m_shares.begin(), m_shares.end(), [&](const ShareRecord &share) {
        return share.recipientId == userId && share.live(now) && !share.disabledAt;
    }));
}

int ShareStore::enabledCount(const std::string &userId, TimePoint now) const {
    std::lock_guard lock(m_mutex);
    return enabledCountLocked(userId, now);
}

// Finds by id alone and returns revoked, expired and disabled shares too, so the caller has to
// check who is asking and whether the share is live.
std::optional<ShareRecord> ShareStore::share(const std::string &id) const {
    std::lock_guard lock(m_mutex);
    for (const ShareRecord &share : m_shares) {
        if (share.id == id) {
            return share;
        }
    }
    return std::nullopt;
}

// Existing shares are left alone. Lowering the limit from 3 to 1 with three enabled keeps all
// three on; the new value counts when a share is next accepted or enabled.
void ShareStore::setShareLimit(const std::string &userId, int limit) {
    std::lock_guard lock(m_mutex);
    m_limits[userId] = limit;
}

int ShareStore::shareLimit(const std::string &userId) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_limits.find(userId);
    return it == m_limits.end() ? defaultShareLimit : it->second;
}

std::optional<TimePoint> parseIsoTime(const std::string &text) {
    static const std::regex pattern(
        R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})$)");
    std::smatch m;
    // The pattern fixes the digit counts, so the stoi calls below can neither fail nor overflow.
    if (!std::regex_match(text, m, pattern)) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    // Second 60 is let through for leap seconds; timegm carries it over, so 12:30:60 becomes
    // 12:31:00.
    if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
        return std::nullopt;
    }
    // timegm reads the fields as UTC and normalises them in place, hence the copy: 31 April turns
    // into 1 May, and day 1 against the original 31 exposes the impossible date.
    std::tm check = tm;
    const time_t seconds = timegm(&check);
    if (check.tm_mday != tm.tm_mday) { // 31 April and the like
        return std::nullopt;
    }
    TimePoint when = std::chrono::system_clock::from_time_t(seconds);
    if (m[7].matched) {
        // Padding or cutting to six digits gives microseconds: ".5" becomes 500000, and
        // ".123456789" is truncated to 123456.
        std::string digits = m[7].str().substr(1);
        digits.resize(6, '0');
        when += std::chrono::microseconds(std::stol(digits.substr(0, 6)));
    }
    const std::string zone = m[8];
    if (zone != "Z") {
        // The fields were read as UTC, so the offset is taken away again: 12:00+02:00 loses 120
        // minutes and gives 10:00 UTC, while 12:00-05:30 gains 330 and gives 17:30.
        const int offset = std::stoi(zone.substr(1, 2)) * 60 + std::stoi(zone.substr(4, 2));
        when -= std::chrono::minutes(zone[0] == '+' ? offset : -offset);
    }
    return when;
}

} // namespace devbackend
