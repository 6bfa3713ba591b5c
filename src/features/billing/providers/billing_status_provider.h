#pragma once

#include "core/state/registry.h"
#include "features/billing/models/billing_status.h"

namespace tarnvale {

// GET /billing, fetched while something watches it.
extern const state::AsyncProvider<BillingStatus> billingStatusProvider;

} // namespace tarnvale
