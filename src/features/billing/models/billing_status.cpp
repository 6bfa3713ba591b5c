/*
 * Turns the billing answer into a status value and decides from it whether VPN use is allowed. The
 * keys go through the lenient rules, so missing or null values become defaults or empty optionals.
 * blockMessage() does not test whether use is refused, so callers ask allowsVpn() first.
 */
#include "features/billing/models/billing_status.h"

#include "features/billing/models/lenient_json.h"

namespace tarnvale {

using namespace billing_json;

BillingStatus BillingStatus::fromJson(const json::Json &json) {
    json::requireObject(json, "billing");
    BillingStatus b;
    b.planDisplayName = textForm(json, "plan_display_name").value_or(QStringLiteral("Plan"));
    b.planPriceMonthlyUsd = decimalRule(json, "plan_price_monthly_usd");
    b.billingStatus = textForm(json, "billing_status").value_or(QStringLiteral("unknown"));
    b.autoPayEnabled = strictTrue(json, "auto_pay_enabled");
    b.nextPaymentAt = dateRule(json, "next_payment_at");
    b.currentPeriodEnd = dateRule(json, "current_period_end");
    b.monthlyDataLimitBytes = optionalIntegerRule(json, "monthly_data_limit_bytes");
    b.usedBytes = integerRule(json, "used_bytes");
    // Absence stays none here instead of becoming 0, because allowsVpn() lets none pass and
    // refuses 0.
    b.remainingBytes = optionalIntegerRule(json, "remaining_bytes");
    b.subscriptionActive = strictTrue(json, "subscription_active");
    b.couponCode = textForm(json, "coupon_code");
    b.discountedMonthlyUsd = decimalRule(json, "discounted_monthly_usd");
    b.pendingUpgradePlanDisplayName = textForm(json, "pending_upgrade_plan_display_name");
    b.scheduledDowngradePlanDisplayName = textForm(json, "scheduled_downgrade_plan_display_name");
    b.scheduledDowngradeAt = dateRule(json, "scheduled_downgrade_at");
    // Read and not used; a pending price that is no number still makes the answer unreadable.
    decimalRule(json, "pending_upgrade_price_monthly_usd");
    return b;
}

// With an active subscription, 1 remaining byte still allows use, while 0 or a negative count
// refuses it.
bool BillingStatus::allowsVpn() const { return subscriptionActive && (!remainingBytes || *remainingBytes >= 1); }

QString BillingStatus::blockMessage() const {
    // Tested first, so an inactive account that has also used up its data is told about the
    // subscription.
    if (!subscriptionActive) {
        return QStringLiteral("Your subscription is not active. Update billing before connecting to the VPN.");
    }
    return QStringLiteral(
        "Your monthly VPN data limit has been reached. Upgrade or wait for the next billing period before connecting.");
}

} // namespace tarnvale
