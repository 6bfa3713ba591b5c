#pragma once

#include "features/shares/models/share_model.h"

#include <QDate>
#include <QDateTime>

#include <optional>

namespace tarnvale::shares {

// Dates a share's expiry may be picked from: today up to five years (1,825 days) ahead.
inline constexpr qint64 maxExpirySeconds = 157'680'000;

// The expiry a preset gives at `now`: exact second counts, none for permanent, the chosen date
// (or none) for custom.
std::optional<QDateTime> presetExpiry(ShareExpiryPreset preset, const QDateTime &now,
                                      const std::optional<QDateTime> &custom);

// Local "yyyy-MM-dd HH:mm", as the invite sheet shows instants.
QString formatDateTime(const QDateTime &instant);
// Local "yyyy-MM-dd", as the sent invites show expiries.
QString formatDay(const QDateTime &instant);

// Where the invite sheet's custom pickers start: the value the time picker is preset to (the
// earlier choice, else a day from now) and the date the date picker opens on (a day from now
// when that value is not in the future).
struct CustomPickerStart {
    QDateTime value;
    QDate openOn;
};
CustomPickerStart customPickerStart(const QDateTime &now, const std::optional<QDateTime> &chosen);

// A share's expiry one calendar month on: from the current expiry when it lies ahead, else from
// now; seconds dropped, the day clamped to the month's last.
QDateTime addOneMonth(const QDateTime &now, const std::optional<QDateTime> &current);

// The date the custom expiry picker opens on: the current expiry's day when it lies ahead,
// else 30 days from now.
QDate expiryPickerDate(const QDateTime &now, const std::optional<QDateTime> &current);

// A date picked for a share's expiry: the end of that local day, 23:59.
QDateTime endOfDay(const QDate &date);

} // namespace tarnvale::shares
