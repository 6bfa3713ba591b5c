#pragma once

#include "core/state/registry.h"
#include "features/referrals/models/referral_summary.h"

namespace tarnvale {

// GET /referrals/me, dropped when no screen watches it: each visit of the profile fetches anew.
extern const state::AsyncProvider<ReferralSummary> referralSummaryProvider;

} // namespace tarnvale
