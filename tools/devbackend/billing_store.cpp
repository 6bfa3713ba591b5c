/*
 * Holds each user's subscription and referral record in memory and renders them as JSON for the
 * billing routes. Records are made on first use by subscriptionOf and referralsOf, so even a plain
 * status query can add one. Plans come from a fixed catalogue, in which rank decides what counts
 * as an upgrade or a downgrade. A plan request only notes the wish on the subscription, whereas
 * setTier switches at once. Public methods that touch the records take the mutex and the two
 * helpers do not, so the helpers may be called only with it held.
 */
#include "billing_store.h"

#include "device_store.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

namespace devbackend {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

namespace {

// The long long factor keeps the products below out of int arithmetic: 1024 * GiB is 2^40, far
// beyond 32 bits.
constexpr long long GiB = 1024LL * 1024 * 1024;

struct CouponSpec {
    const char *code;
    int percent;
    bool expired;
};

// Codes must be listed in upper case, because applyCoupon raises the typed text before comparing.
// An expired coupon stays in the table so that it is reported as expired rather than unknown.
const CouponSpec coupons[] = {
    {"WELCOME10", 10, false},
    {"SPRING25", 25, false},
    {"FRIENDS50", 50, false},
    {"WINTER2024", 30, true},
};

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return text;
}

// Codes are typed in groups and in any case: neither counts.
std::string normalisedCode(const std::string &typed) {
    // "tarn-abc 234" becomes "TARNABC234". Generated codes contain a hyphen themselves, so both
    // sides of a comparison have to pass through here.
    std::string compact;
    for (const char c : typed) {
        if (c != ' ' && c != '-') {
            compact += char(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    return compact;
}

std::string randomReferralCode() {
    static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"; // no 0/O or 1/I
    unsigned char raw[6];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        throw std::runtime_error("no randomness");
    }
    std::string code = "TARN-";
    for (const unsigned char byte : raw) {
        // The alphabet has exactly 32 characters and 256 is a multiple of 32, so each one is
        // equally likely. A byte of 200 gives index 8, the letter J.
        code += alphabet[byte % 32];
    }
    return code;
}

Json timeOrNull(const std::optional<Clock::time_point> &when) { return when ? Json(isoTime(*when)) : Json(nullptr); }

// Keeps "no price" apart from a price of zero: the first becomes null, the second stays the number
// 0.
Json optionalNumber(const std::optional<double> &value) { return value ? Json(*value) : Json(nullptr); }

} // namespace

// Built once and never changed, so pointers and references to its entries stay valid until the
// program ends. The last column is the rank, and it must rise with the plan, since requestPlan and
// plans compare nothing else.
const std::vector<PlanSpec> &BillingStore::catalogue() {
    static const std::vector<PlanSpec> plans = {
        {"free", "Free", 1, 0.0, 5 * GiB, 0},
        {"basic", "Basic", 3, 4.5, 50 * GiB, 1},
        {"pro", "Pro", 10, 9.99, 100 * GiB, 2},
        {"team", "Team", 25, 24.0, 1024 * GiB, 3},
        {"enterprise", "Enterprise", -1, std::nullopt, std::nullopt, 4},
    };
    return plans;
}

// Returns nullptr for an unknown tier. Callers that look up a subscription's own tier dereference
// the result untested, so only catalogue tiers may be stored there.
const PlanSpec *BillingStore::plan(const std::string &tier) {
    for (const PlanSpec &spec : catalogue()) {
        if (spec.tier == tier) {
            return &spec;
        }
    }
    return nullptr;
}

// The caller must hold m_mutex. A new subscription starts in the middle of a 30-day period, 11
// days gone and 19 to come, with some traffic already used, so that there is something to show.
BillingStore::Subscription &BillingStore::subscriptionOf(const std::string &ownerId) {
    auto it = m_subscriptions.find(ownerId);
    if (it == m_subscriptions.end()) {
        Subscription fresh;
        const auto now = Clock::now();
        fresh.periodStart = now - std::chrono::hours(24 * 11);
        fresh.periodEnd = now + std::chrono::hours(24 * 19);
        fresh.usedBytes = 13 * GiB + 214LL * 1024 * 1024;
        it = m_subscriptions.emplace(ownerId, fresh).first;
    }
    return it->second;
}

// The caller must hold m_mutex. The code is drawn again until no other user has it, which lets
// recordReferral stop at the first match.
BillingStore::Referrals &BillingStore::referralsOf(const std::string &ownerId) {
    auto it = m_referrals.find(ownerId);
    if (it == m_referrals.end()) {
        Referrals fresh;
        do {
            fresh.code = randomReferralCode();
        } while (std::any_of(m_referrals.begin(), m_referrals.end(),
                             [&](const auto &entry) { return entry.second.code == fresh.code; }));
        it = m_referrals.emplace(ownerId, fresh).first;
    }
    return it->second;
}

Json BillingStore::status(const std::string &ownerId) {
    std::lock_guard lock(m_mutex);
    const Subscription &sub = subscriptionOf(ownerId);
    const PlanSpec &current = *plan(sub.tier);
    // Both pointers stay null when no change is waiting, and the matching fields below then go out
    // as null.
    const PlanSpec *upgrade = sub.pendingUpgradeTier ? plan(*sub.pendingUpgradeTier) : nullptr;
    const PlanSpec *downgrade = sub.scheduledDowngradeTier ? plan(*sub.scheduledDowngradeTier) : nullptr;
    std::optional<double> discounted;
    if (sub.couponCode && current.priceMonthlyUsd) {
        // Price times the remaining percentage is the amount in cents, which is rounded before
        // going back to dollars. For 9.99 with 25 percent off: 9.99 * 75 = 749.25, rounded to 749,
        // gives 7.49. It uses the current plan's price, not that of a pending upgrade.
        discounted = std::round(*current.priceMonthlyUsd * (100 - sub.couponPercent)) / 100.0;
    }
    Json limit = current.monthlyDataLimitBytes ? Json(*current.monthlyDataLimitBytes) : Json(nullptr);
    // Clamped at zero, since usage can exceed the limit: 13 GiB used on the 5 GiB Free plan leaves
    // 0, not a negative number. A plan without a limit reports null.
    Json remaining = current.monthlyDataLimitBytes
                         ? Json(std::max(0LL, *current.monthlyDataLimitBytes - sub.usedBytes))
                         : Json(nullptr);
    // An inactive subscription reads "past_due" whatever auto-pay says. An active one with
    // auto-pay off reads "canceling" and has no next payment. A scheduled downgrade takes its date
    // from the end of the period, so no separate time is stored for it.
    return Json{{"user_id", ownerId},
                {"plan_tier", current.tier},
                {"plan_display_name", current.displayName},
                {"plan_price_monthly_usd", optionalNumber(current.priceMonthlyUsd)},
                {"billing_status", sub.active ? (sub.autoPay ? "active" : "canceling") : "past_due"},
                {"auto_pay_enabled", sub.autoPay},
                {"current_period_start", isoTime(sub.periodStart)},
                {"current_period_end", isoTime(sub.periodEnd)},
                {"next_payment_at", sub.autoPay ? Json(isoTime(sub.periodEnd)) : Json(nullptr)},
                {"monthly_data_limit_bytes", limit},
                {"used_bytes", sub.usedBytes},
                {"remaining_bytes", remaining},
                {"subscription_active", sub.active},
                {"payment_required_reason", sub.active ? Json(nullptr) : Json("payment_failed")},
                {"coupon_code", sub.couponCode ? Json(*sub.couponCode) : Json(nullptr)},
                {"discounted_monthly_usd", optionalNumber(discounted)},
                {"pending_upgrade_plan_tier", upgrade ? Json(upgrade->tier) : Json(nullptr)},
                {"pending_upgrade_plan_display_name", upgrade ? Json(upgrade->displayName) : Json(nullptr)},
                {"pending_upgrade_price_monthly_usd", upgrade ? optionalNumber(upgrade->priceMonthlyUsd) : Json(nullptr)},
                {"pending_upgrade_requested_at", timeOrNull(sub.pendingUpgradeRequestedAt)},
                {"scheduled_downgrade_plan_tier", downgrade ? Json(downgrade->tier) : Json(nullptr)},
                {"scheduled_downgrade_plan_display_name", downgrade ? Json(downgrade->displayName) : Json(nullptr)},
                {"scheduled_downgrade_at", downgrade ? Json(isoTime(sub.periodEnd)) : Json(nullptr)}};
}

Json BillingStore::plans(const std::string &ownerId) {
    std::lock_guard lock(m_mutex);
    const PlanSpec &current = *plan(subscriptionOf(ownerId).tier);
    Json list = Json::array();
    for (const PlanSpec &spec : catalogue()) {
        // From Basic, rank 1, Free at 0 is a downgrade and Pro at 2 an upgrade.
        const char *kind = spec.rank > current.rank ? "upgrade" : (spec.rank < current.rank ? "downgrade" : "current");
        list.push_back({{"id", spec.tier},
                        {"display_name", spec.displayName},
                        {"max_concurrent_sessions", spec.maxConcurrentSessions},
                        {"price_monthly_usd", optionalNumber(spec.priceMonthlyUsd)},
                        {"monthly_data_limit_bytes",
                         spec.monthlyDataLimitBytes ? Json(*spec.monthlyDataLimitBytes) : Json(nullptr)},
                        {"is_current", spec.tier == current.tier},
                        {"change_kind", kind}});
    }
    return list;
}

// Records the wish and leaves sub.tier alone. At most one change waits at a time: asking for an
// upgrade drops a scheduled downgrade, and the other way round.
BillingStore::PlanResult BillingStore::requestPlan(const std::string &ownerId, const PlanSpec &target) {
    std::lock_guard lock(m_mutex);
    Subscription &sub = subscriptionOf(ownerId);
    const PlanSpec &current = *plan(sub.tier);
    // Returns before anything is touched, so asking for the current plan leaves a waiting change
    // in place.
    if (target.rank == current.rank) {
        return PlanResult::Unchanged;
    }
    if (target.rank > current.rank) {
        sub.pendingUpgradeTier = target.tier;
        sub.pendingUpgradeRequestedAt = Clock::now();
        sub.scheduledDowngradeTier.reset();
        return PlanResult::Upgraded;
    }
    sub.scheduledDowngradeTier = target.tier;
    sub.pendingUpgradeTier.reset();
    sub.pendingUpgradeRequestedAt.reset();
    return PlanResult::Downgraded;
}

void BillingStore::setAutoRenew(const std::string &ownerId, bool on) {
    std::lock_guard lock(m_mutex);
    subscriptionOf(ownerId).autoPay = on;
}

// The code is judged before the plan, so an unknown or expired one is reported as such even to a
// user on Free. A valid coupon replaces the one applied before; they do not add up.
BillingStore::CouponResult BillingStore::applyCoupon(const std::string &ownerId, const std::string &code) {
    std::lock_guard lock(m_mutex);
    const std::string wanted = upper(code);
    const auto known = std::find_if(std::begin(coupons), std::end(coupons),
                                    [&](const CouponSpec &spec) { return wanted == spec.code; });
    if (known == std::end(coupons)) {
        return CouponResult::Unknown;
    }
    if (known->expired) {
        return CouponResult::Expired;
    }
    Subscription &sub = subscriptionOf(ownerId);
    const PlanSpec &current = *plan(sub.tier);
    // The empty test guards the dereference after it. A plan without a listed price therefore gets
    // the same result as a free one.
    if (!current.priceMonthlyUsd || *current.priceMonthlyUsd <= 0) {
        return CouponResult::FreePlan;
    }
    sub.couponCode = known->code;
    sub.couponPercent = known->percent;
    return CouponResult::Applied;
}

Json BillingStore::referrals(const std::string &ownerId) {
    std::lock_guard lock(m_mutex);
    const Referrals &own = referralsOf(ownerId);
    return Json{{"code", own.code},
                {"total_signups", int(own.referred.size()) + own.extraSignups},
                {"pending_referrer_rewards", own.pending},
                {"qualified_referrer_rewards", own.qualified},
                {"referee_discount_percent", 20},
                {"referrer_reward_percent", 10}};
}

std::string BillingStore::referralCode(const std::string &ownerId) {
    std::lock_guard lock(m_mutex);
    return referralsOf(ownerId).code;
}

bool BillingStore::recordReferral(const std::string &code, const std::string &newUserId) {
    std::lock_guard lock(m_mutex);
    const std::string wanted = normalisedCode(code);
    for (auto &[ownerId, referrals] : m_referrals) {
        // Users cannot refer themselves. Only codes already handed out can match, because a record
        // is created when its owner's referrals or code are first asked for.
        if (ownerId != newUserId && normalisedCode(referrals.code) == wanted) {
            referrals.referred.push_back(newUserId);
            ++referrals.pending; // the reward waits for the new user's first paid month
            return true;
        }
    }
    return false;
}

void BillingStore::setTier(const std::string &ownerId, const std::string &tier) {
    std::lock_guard lock(m_mutex);
    // An unknown tier changes nothing. A known one takes effect at once and clears any waiting
    // change, which was requested relative to the old plan.
    if (plan(tier)) {
        Subscription &sub = subscriptionOf(ownerId);
        sub.tier = tier;
        sub.pendingUpgradeTier.reset();
        sub.pendingUpgradeRequestedAt.reset();
        sub.scheduledDowngradeTier.reset();
    }
}

void BillingStore::setUsedBytes(const std::string &ownerId, long long used) {
    std::lock_guard lock(m_mutex);
    subscriptionOf(ownerId).usedBytes = used;
}

void BillingStore::setReferralCounts(const std::string &ownerId, int signups, int pending, int qualified) {
    std::lock_guard lock(m_mutex);
    Referrals &own = referralsOf(ownerId);
    // Recorded sign-ups count towards the wanted total: with 5 wanted and 2 recorded, 3 are added.
    // When more are recorded than wanted, the extra is 0 and the total stays at the recorded
    // number.
    own.extraSignups = std::max(0, signups - int(own.referred.size()));
    own.pending = pending;
    own.qualified = qualified;
}

// Sets the counts rather than adding to them, so calling it again gives the same result.
void BillingStore::seedDemo(const std::string &ownerId) {
    // Five friends signed up with the demo code; three have paid, one reward is still pending.
    setReferralCounts(ownerId, 5, 1, 3);
}

} // namespace devbackend
