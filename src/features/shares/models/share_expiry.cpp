/*
 * Works out expiry instants from a preset or an existing expiry and formats them for display.
 * Nothing here reads the clock: whatever depends on the present takes `now`, so one reading can
 * serve several calls. Comparisons are made on instants, and conversion to local time comes before
 * a day or hour is taken.
 */
#include "features/shares/models/share_expiry.h"

namespace tarnvale::shares {

std::optional<QDateTime> presetExpiry(ShareExpiryPreset preset, const QDateTime &now,
                                      const std::optional<QDateTime> &custom) {
    switch (preset) {
    case ShareExpiryPreset::oneDay:
        return now.addSecs(86'400);
    case ShareExpiryPreset::sevenDays:
        return now.addSecs(604'800);
    case ShareExpiryPreset::twoWeeks:
        return now.addSecs(1'209'600);
    case ShareExpiryPreset::permanent:
        return std::nullopt;
    case ShareExpiryPreset::custom:
        // Passed through unchecked, so an empty choice comes back looking the same as permanent.
        return custom;
    }
    return std::nullopt;
}

QString formatDateTime(const QDateTime &instant) {
    return instant.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

QString formatDay(const QDateTime &instant) { return instant.toLocalTime().toString(QStringLiteral("yyyy-MM-dd")); }

CustomPickerStart customPickerStart(const QDateTime &now, const std::optional<QDateTime> &chosen) {
    const QDateTime dayAhead = now.addSecs(86'400);
    const QDateTime value = chosen.value_or(dayAhead).toLocalTime();
    // A past choice keeps its time but not its day: chosen yesterday 18:30, the pickers start at
    // 18:30 on tomorrow's date.
    return {value, (value > now ? value : dayAhead.toLocalTime()).date()};
}

QDateTime addOneMonth(const QDateTime &now, const std::optional<QDateTime> &current) {
    // With no future expiry, 31 January 10:15:42 gives 28 February 10:15 in a common year.
    const QDateTime from = (current && *current > now ? *current : now).toLocalTime();
    // addMonths keeps the day where the month has it and takes the month's last day otherwise.
    return QDateTime(from.date().addMonths(1), QTime(from.time().hour(), from.time().minute()), Qt::LocalTime);
}

QDate expiryPickerDate(const QDateTime &now, const std::optional<QDateTime> &current) {
    if (current && *current > now) {
        return current->toLocalTime().date();
    }
    return now.addSecs(2'592'000).toLocalTime().date();
}

QDateTime endOfDay(const QDate &date) { return QDateTime(date, QTime(23, 59), Qt::LocalTime); }

} // namespace tarnvale::shares
