#pragma once

#include "features/billing/models/billing_status.h"
#include "features/billing/models/customer_plan.h"

#include <QDateTime>
#include <QString>

#include <optional>

// The texts of the billing screen, computed here so tests reach them.
namespace tarnvale::billing_texts {

// The card's price: the shortest decimal form with at least one digit after the point
// (12 -> "12.0", 9.99 -> "9.99").
QString shortestPrice(double usd);
// "$8.99/month" from the discounted price, else the plan price, else 0.
QString cardPriceLine(const BillingStatus &status);
// A plan row's price: exactly two decimals, or "Contact sales" without a price.
QString rowPrice(const std::optional<double> &usd);
// "Unlimited devices" for a negative count, else "<n> devices".
QString devicesText(qint64 maxConcurrentSessions);
// "<price> - <devices>".
QString planSubtitle(const CustomerPlan &plan);
// "Current", "Downgrade" or "Upgrade" for a plan that is not the account's current one.
QString planButtonLabel(const CustomerPlan &plan);

// Local date as 2025-03-07; "-" when absent.
QString dateText(const std::optional<QDateTime> &when);
// 512 B, 1.5 KB, 10.0 GB ... up to TB (2048.0 TB).
QString byteSize(qint64 bytes);
// "<used> used", or "<used> of <limit> used" when there is a limit (even 0).
QString usageText(qint64 usedBytes, const std::optional<qint64> &limitBytes);
// The bar's value: used / limit in 0..1, 0 without a limit or with one below 1.
double usageFraction(qint64 usedBytes, const std::optional<qint64> &limitBytes);
// The card's one warning line in the error colour, or "".
QString warningLine(const BillingStatus &status);

} // namespace tarnvale::billing_texts
