#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace tarnvale {

// The restricted five-field cron dialect of backup schedules: "*", "*/n", "a-b", numbers and
// comma lists of these; no names, no steps on ranges. Day of month and weekday must both match.
// An expression longer than 256 characters is invalid, like one without five fields: it matches
// nothing and has no next time.
class CronMatcher {
public:
    // The instant's calendar values as stored in it (local or UTC).
    static bool matches(const QString &expression, const QDateTime &instant);
    // The first matching local minute after `after`, searching 366 days of elapsed minutes (so a
    // minute a daylight-saving change skips is never tried); none when there is none.
    static std::optional<QDateTime> nextFireAfter(const QString &expression, const QDateTime &after);
};

} // namespace tarnvale
