#pragma once

#include "core/json/reader.h"

#include <QString>

#include <optional>

namespace tarnvale {

// One plan the account could be on, read with the lenient billing rules.
struct CustomerPlan {
    QString id;                         // the tier sent when changing plan
    QString displayName = QStringLiteral("Plan");
    qint64 maxConcurrentSessions = 0;   // negative: unlimited
    std::optional<double> priceMonthlyUsd; // none: sold on request
    std::optional<qint64> monthlyDataLimitBytes;
    bool isCurrent = false;
    QString changeKind = QStringLiteral("upgrade"); // "upgrade", "downgrade" or "current"

    // Throws json::FormatError when the price is no number.
    static CustomerPlan fromJson(const json::Json &json);
    bool operator==(const CustomerPlan &) const = default;
};

} // namespace tarnvale
