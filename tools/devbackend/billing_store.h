#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devbackend {

// One plan of the catalogue; ranks order them from cheapest to largest.
struct PlanSpec {
    std::string tier;
    std::string displayName;
    int maxConcurrentSessions = 0; // negative: unlimited
    std::optional<double> priceMonthlyUsd; // none: sold through sales
    std::optional<long long> monthlyDataLimitBytes; // none: no allowance
    int rank = 0;
};

// Each account's subscription, coupons and referrals, in memory. Accounts start on the Pro plan
// with most of the allowance left.
class BillingStore {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    static const std::vector<PlanSpec> &catalogue();
    static const PlanSpec *plan(const std::string &tier);

    // GET /billing and GET /billing/plans of an account.
    [[nodiscard]] nlohmann::ordered_json status(const std::string &ownerId);
    [[nodiscard]] nlohmann::ordered_json plans(const std::string &ownerId);

    enum class PlanResult { Upgraded, Downgraded, Unchanged };
    // An upgrade waits for payment; a downgrade takes effect when the period ends. Each replaces
    // the other kind of pending change.
    PlanResult requestPlan(const std::string &ownerId, const PlanSpec &plan);
    void setAutoRenew(const std::string &ownerId, bool on);

    enum class CouponResult { Applied, Unknown, Expired, FreePlan };
    CouponResult applyCoupon(const std::string &ownerId, const std::string &code);

    // GET /referrals/me.
    [[nodiscard]] nlohmann::ordered_json referrals(const std::string &ownerId);
    [[nodiscard]] std::string referralCode(const std::string &ownerId);
    // A new account signed up with `code`; false when no account has that code.
    bool recordReferral(const std::string &code, const std::string &newUserId);

    // Test and demo hooks.
    void setTier(const std::string &ownerId, const std::string &tier);
    void setUsedBytes(const std::string &ownerId, long long used);
    void setReferralCounts(const std::string &ownerId, int signups, int pending, int qualified);
    void seedDemo(const std::string &ownerId);

private:
    struct Subscription {
        std::string tier = "pro";
        bool autoPay = true;
        bool active = true;
        std::optional<std::string> couponCode;
        int couponPercent = 0;
        std::optional<std::string> pendingUpgradeTier;
        std::optional<TimePoint> pendingUpgradeRequestedAt;
        std::optional<std::string> scheduledDowngradeTier;
        TimePoint periodStart;
        TimePoint periodEnd;
        long long usedBytes = 0;
    };
    struct Referrals {
        std::string code;
        std::vector<std::string> referred;
        int extraSignups = 0;
        int pending = 0;
        int qualified = 0;
    };

    Subscription &subscriptionOf(const std::string &ownerId);
    Referrals &referralsOf(const std::string &ownerId);

    std::mutex m_mutex;
    std::map<std::string, Subscription> m_subscriptions;
    std::map<std::string, Referrals> m_referrals;
};

} // namespace devbackend
