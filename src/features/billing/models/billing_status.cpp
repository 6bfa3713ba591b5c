#include "features/billing/models/billing_status.h"

#include <cmath>

namespace tarnvale {

namespace {
const json::Json *valueAt(const json::Json &object, const char *key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<QString> textForm(const json::Json &object, const char *key) {
    const json::Json *value = valueAt(object, key);
    if (!value || value->is_null()) {
        return std::nullopt;
    }
    return json::textForm(*value);
}

bool strictTrue(const json::Json &object, const char *key) {
    const json::Json *value = valueAt(object, key);
    return value && value->is_boolean() && value->get<bool>();
}

std::optional<qint64> integerOf(const json::Json &value) {
    if (value.is_number_integer()) {
        return value.get<qint64>();
    }
    if (value.is_number()) {
        const double truncated = std::trunc(value.get<double>());
        if (std::isfinite(truncated) && std::abs(truncated) < 9.0e18) {
            return static_cast<qint64>(truncated);
        }
        return std::nullopt;
    }
    bool ok = false;
    const qint64 parsed = (value.is_null() ? QString() : json::textForm(value)).trimmed().toLongLong(&ok);
    return ok ? std::optional(parsed) : std::nullopt;
}

qint64 integerRule(const json::Json &object, const char *key) {
    const json::Json *value = valueAt(object, key);
    return value ? integerOf(*value).value_or(0) : 0;
}

std::optional<qint64> optionalIntegerRule(const json::Json &object, const char *key) {
    const json::Json *value = valueAt(object, key);
    if (!value || value->is_null()) {
        return std::nullopt;
    }
    return integerOf(*value);
}

std::optional<QDateTime> dateRule(const json::Json &object, const char *key) {
    const auto text = textForm(object, key);
    return text ? json::parseIsoTime(*text) : std::nullopt;
}

std::optional<double> decimalRule(const json::Json &object, const char *key) {
    const json::Json *value = valueAt(object, key);
    if (!value || value->is_null()) {
        return std::nullopt;
    }
    if (value->is_number()) {
        return value->get<double>();
    }
    bool ok = false;
    const double parsed = json::textForm(*value).toDouble(&ok);
    if (!ok || !std::isfinite(parsed)) {
        throw json::FormatError(key, "expected a decimal number");
    }
    return parsed;
}
} // namespace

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

bool BillingStatus::allowsVpn() const { return subscriptionActive && (!remainingBytes || *remainingBytes >= 1); }

QString BillingStatus::blockMessage() const {
    if (!subscriptionActive) {
        return QStringLiteral("Your subscription is not active. Update billing before connecting to the VPN.");
    }
    return QStringLiteral(
        "Your monthly VPN data limit has been reached. Upgrade or wait for the next billing period before connecting.");
}

} // namespace tarnvale
