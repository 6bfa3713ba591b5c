/*
 * Builds one plan from a JSON object by passing its keys through the lenient billing rules, with
 * the same fallback texts that the struct has as defaults.
 */
#include "features/billing/models/customer_plan.h"

#include "features/billing/models/lenient_json.h"

namespace tarnvale {

using namespace billing_json;

CustomerPlan CustomerPlan::fromJson(const json::Json &json) {
    json::requireObject(json, "plan");
    CustomerPlan plan;
    plan.id = textForm(json, "id").value_or(QString());
    plan.displayName = textForm(json, "display_name").value_or(QStringLiteral("Plan"));
    // A missing count gives 0 sessions, not unlimited, which takes a negative number.
    plan.maxConcurrentSessions = integerRule(json, "max_concurrent_sessions");
    plan.priceMonthlyUsd = decimalRule(json, "price_monthly_usd");
    plan.monthlyDataLimitBytes = optionalIntegerRule(json, "monthly_data_limit_bytes");
    plan.isCurrent = strictTrue(json, "is_current");
    plan.changeKind = textForm(json, "change_kind").value_or(QStringLiteral("upgrade"));
    return plan;
}

} // namespace tarnvale
