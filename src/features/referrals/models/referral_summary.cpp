/*
 * Turns the JSON reply about the account's referrals into a `ReferralSummary`, putting defaults in
 * place of counts and percentages that are absent.
 */
#include "features/referrals/models/referral_summary.h"

namespace tarnvale {

ReferralSummary ReferralSummary::fromJson(const json::Json &json) {
    json::requireObject(json, "referrals");
    ReferralSummary summary;
    // Any value is turned into text: a numeric code shows as its digits.
    if (const json::Json *code = json::find(json, "code")) {
        // Without a "code" key the text stays empty and the other fields are still read.
        summary.code = json::textForm(*code);
    }
    summary.totalSignups = json::integerOr(json, "total_signups", 0);
    summary.pendingReferrerRewards = json::integerOr(json, "pending_referrer_rewards", 0);
    // Kept optional rather than defaulted to 0, so an absent figure stays distinct from a real
    // zero.
    summary.qualifiedReferrerRewards = json::optionalNumber(json, "qualified_referrer_rewards");
    summary.refereeDiscountPercent = json::integerOr(json, "referee_discount_percent", 20);
    summary.referrerRewardPercent = json::integerOr(json, "referrer_reward_percent", 10);
    return summary;
}

} // namespace tarnvale
