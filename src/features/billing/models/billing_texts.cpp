/*
 * Formats billing values as screen texts and works out the usage bar's fraction. The functions
 * keep no changing state and build on each other: planSubtitle() joins a price and a device count,
 * and usageText() uses byteSize().
 */
#include "features/billing/models/billing_texts.h"

#include <QLocale>

#include <algorithm>

namespace tarnvale::billing_texts {

QString shortestPrice(double usd) {
    // The shortest form gives just the digits needed to read the same double back, and 'f' rules
    // out an exponent. A whole price such as 12 comes without a point and gets ".0".
    QString text = QString::number(usd, 'f', QLocale::FloatingPointShortest);
    if (!text.contains(QLatin1Char('.'))) {
        text += QStringLiteral(".0");
    }
    return text;
}

QString cardPriceLine(const BillingStatus &status) {
    // A discounted price of 0 still wins over the plan price and gives "$0.0/month".
    const double price = status.discountedMonthlyUsd.value_or(status.planPriceMonthlyUsd.value_or(0.0));
    return QStringLiteral("$") + shortestPrice(price) + QStringLiteral("/month");
}

QString rowPrice(const std::optional<double> &usd) {
    if (!usd) {
        return QStringLiteral("Contact sales");
    }
    return QStringLiteral("$") + QString::number(*usd, 'f', 2) + QStringLiteral("/month");
}

QString devicesText(qint64 maxConcurrentSessions) {
    return maxConcurrentSessions < 0 ? QStringLiteral("Unlimited devices")
                                     : QString::number(maxConcurrentSessions) + QStringLiteral(" devices");
}

QString planSubtitle(const CustomerPlan &plan) {
    return rowPrice(plan.priceMonthlyUsd) + QStringLiteral(" - ") + devicesText(plan.maxConcurrentSessions);
}

QString planButtonLabel(const CustomerPlan &plan) {
    if (plan.changeKind == QStringLiteral("current")) {
        return QStringLiteral("Current");
    }
    return plan.changeKind == QStringLiteral("downgrade") ? QStringLiteral("Downgrade") : QStringLiteral("Upgrade");
}

QString dateText(const std::optional<QDateTime> &when) {
    // Converted before formatting, so a time late in the UTC day can show the next date east of
    // Greenwich.
    return when ? when->toLocalTime().toString(QStringLiteral("yyyy-MM-dd")) : QStringLiteral("-");
}

QString byteSize(qint64 bytes) {
    static const char *units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = double(bytes);
    int unit = 0;
    // 1536 is divided once and becomes "1.5 KB"; the bound of 4 stops at TB and keeps the index
    // inside units.
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    const QString number = unit == 0 ? QString::number(bytes) : QString::number(value, 'f', 1);
    return number + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString usageText(qint64 usedBytes, const std::optional<qint64> &limitBytes) {
    if (!limitBytes) {
        return byteSize(usedBytes) + QStringLiteral(" used");
    }
    return byteSize(usedBytes) + QStringLiteral(" of ") + byteSize(*limitBytes) + QStringLiteral(" used");
}

double usageFraction(qint64 usedBytes, const std::optional<qint64> &limitBytes) {
    if (!limitBytes || *limitBytes < 1) {
        return 0.0;
    }
    // Use above the limit, such as 15 of 10, gives 1.5 and is cut to 1.0; the check above keeps
    // the divisor positive.
    return std::clamp(double(usedBytes) / double(*limitBytes), 0.0, 1.0);
}

QString warningLine(const BillingStatus &status) { return status.allowsVpn() ? QString() : status.blockMessage(); }

} // namespace tarnvale::billing_texts
