#pragma once

#include "core/json/reader.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace tarnvale {

// The account's subscription, read leniently: the backend sends numbers as text and the
// other way round, so only a price that is no number makes the answer unreadable.
struct BillingStatus {
    QString planDisplayName = QStringLiteral("Plan");
    std::optional<double> planPriceMonthlyUsd;
    QString billingStatus = QStringLiteral("unknown");
    bool autoPayEnabled = false;
    std::optional<QDateTime> nextPaymentAt;
    std::optional<QDateTime> currentPeriodEnd;
    std::optional<qint64> monthlyDataLimitBytes;
    qint64 usedBytes = 0;
    std::optional<qint64> remainingBytes;
    bool subscriptionActive = false;
    std::optional<QString> couponCode;
    std::optional<double> discountedMonthlyUsd;
    std::optional<QString> pendingUpgradePlanDisplayName;
    std::optional<QString> scheduledDowngradePlanDisplayName;
    std::optional<QDateTime> scheduledDowngradeAt;

    // Throws json::FormatError when a price is no number.
    static BillingStatus fromJson(const json::Json &json);

    // Active, and either no allowance or some of it left.
    [[nodiscard]] bool allowsVpn() const;
    // Why VPN use is refused (meaningful only when it is).
    [[nodiscard]] QString blockMessage() const;

    bool operator==(const BillingStatus &) const = default;
};

} // namespace tarnvale
