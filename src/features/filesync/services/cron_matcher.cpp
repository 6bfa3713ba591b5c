#include "features/filesync/services/cron_matcher.h"

#include <QRegularExpression>
#include <QStringList>

#include <array>
#include <bitset>

namespace tarnvale {

namespace {

std::optional<std::array<QString, 5>> fieldsOf(const QString &expression) {
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList parts = expression.trimmed().split(blanks, Qt::SkipEmptyParts);
    if (parts.size() != 5) {
        return std::nullopt;
    }
    return std::array<QString, 5>{parts[0], parts[1], parts[2], parts[3], parts[4]};
}

bool parseInt(const QString &text, int &out) {
    bool ok = false;
    out = text.toInt(&ok, 10);
    return ok;
}

bool itemMatches(const QString &item, int value, int base) {
    if (item == QStringLiteral("*")) {
        return true;
    }
    if (item.startsWith(QStringLiteral("*/"))) {
        int step = 0;
        return parseInt(item.mid(2), step) && step > 0 && (value - base) % step == 0;
    }
    if (item.contains(u'-')) {
        const QStringList bounds = item.split(u'-');
        int low = 0;
        int high = 0;
        return bounds.size() == 2 && parseInt(bounds[0], low) && parseInt(bounds[1], high) && low <= value && value <= high;
    }
    int number = 0;
    return parseInt(item, number) && number == value;
}

bool fieldMatches(const QString &field, int value, int base) {
    const QStringList items = field.split(u',');
    for (const QString &item : items) {
        if (itemMatches(item, value, base)) {
            return true;
        }
    }
    return false;
}

// Each field compiled once into the set of calendar values it matches.
struct Compiled {
    std::bitset<64> minute, hour, day, month, weekday;
};

std::bitset<64> compile(const QString &field, int first, int last, int base) {
    std::bitset<64> values;
    for (int value = first; value <= last; ++value) {
        values[static_cast<size_t>(value)] = fieldMatches(field, value, base);
    }
    return values;
}

Compiled compile(const std::array<QString, 5> &f) {
    // A weekday of 7 never matches: the domain is 0 (Sunday) to 6.
    return Compiled{compile(f[0], 0, 59, 0), compile(f[1], 0, 23, 0), compile(f[2], 1, 31, 1), compile(f[3], 1, 12, 1),
                    compile(f[4], 0, 6, 0)};
}

bool allMatch(const Compiled &c, const QDateTime &instant) {
    const QDate date = instant.date();
    const QTime time = instant.time();
    const int weekday = date.dayOfWeek() % 7; // Qt: Monday 1 … Sunday 7; cron: Sunday 0
    return c.minute[static_cast<size_t>(time.minute())] && c.hour[static_cast<size_t>(time.hour())] &&
           c.day[static_cast<size_t>(date.day())] && c.month[static_cast<size_t>(date.month())] &&
           c.weekday[static_cast<size_t>(weekday)];
}

} // namespace

bool CronMatcher::matches(const QString &expression, const QDateTime &instant) {
    const auto fields = fieldsOf(expression);
    return fields && allMatch(compile(*fields), instant);
}

std::optional<QDateTime> CronMatcher::nextFireAfter(const QString &expression, const QDateTime &after) {
    const auto fields = fieldsOf(expression);
    if (!fields) {
        return std::nullopt;
    }
    const Compiled compiled = compile(*fields);
    const QDateTime local = after.toLocalTime();
    QDateTime candidate(local.date(), QTime(local.time().hour(), local.time().minute()), Qt::LocalTime);
    candidate = candidate.addSecs(60);
    const QDateTime limit = after.addSecs(366LL * 24 * 3600);
    while (candidate < limit) {
        if (allMatch(compiled, candidate)) {
            return candidate;
        }
        candidate = candidate.addSecs(60);
    }
    return std::nullopt;
}

} // namespace tarnvale
