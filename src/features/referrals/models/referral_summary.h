#pragma once

#include "core/json/reader.h"

#include <QString>

#include <optional>

namespace tarnvale {

// The account's referral code and how it has done.
struct ReferralSummary {
    QString code;
    qint64 totalSignups = 0;
    qint64 pendingReferrerRewards = 0;
    std::optional<double> qualifiedReferrerRewards; // read, not shown
    qint64 refereeDiscountPercent = 20;             // the new user's discount
    qint64 referrerRewardPercent = 10;              // the referrer's reward

    // Throws json::FormatError when a count is present but no number.
    static ReferralSummary fromJson(const json::Json &json);
    bool operator==(const ReferralSummary &) const = default;
};

} // namespace tarnvale
