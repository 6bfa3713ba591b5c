#include "features/filesync/services/cron_matcher.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <array>
#include <bitset>
#include <vector>

namespace tarnvale {

namespace {

// Longer than any schedule a person writes; the text comes from the backend, and a huge list
// must not keep the runner busy.
constexpr qsizetype maxExpressionLength = 256;

std::optional<std::array<QString, 5>> fieldsOf(const QString &expression) {
    if (expression.size() > maxExpressionLength) {
        return std::nullopt;
    }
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

// One item of a comma list, parsed once; an item that is not understood matches nothing.
struct Item {
    enum class Kind { any, step, range, number, nothing } kind = Kind::nothing;
    int low = 0;
    int high = 0;

    [[nodiscard]] bool matches(int value, int base) const {
        switch (kind) {
        case Kind::any:
            return true;
        case Kind::step:
            return (value - base) % low == 0;
        case Kind::range:
            return low <= value && value <= high;
        case Kind::number:
            return value == low;
        case Kind::nothing:
            break;
        }
        return false;
    }
};

Item parseItem(const QString &item) {
    Item parsed;
    if (item == QStringLiteral("*")) {
        parsed.kind = Item::Kind::any;
    } else if (item.startsWith(QStringLiteral("*/"))) {
        if (parseInt(item.mid(2), parsed.low) && parsed.low > 0) {
            parsed.kind = Item::Kind::step;
        }
    } else if (item.contains(u'-')) {
        const QStringList bounds = item.split(u'-');
        if (bounds.size() == 2 && parseInt(bounds[0], parsed.low) && parseInt(bounds[1], parsed.high)) {
            parsed.kind = Item::Kind::range;
        }
    } else if (parseInt(item, parsed.low)) {
        parsed.kind = Item::Kind::number;
    }
    return parsed;
}

// Each field compiled once into the set of calendar values it matches.
struct Compiled {
    std::bitset<64> minute, hour, day, month, weekday;
};

std::bitset<64> compile(const QString &field, int first, int last, int base) {
    QList<Item> items;
    for (const QString &text : field.split(u',')) {
        items.append(parseItem(text));
    }
    std::bitset<64> values;
    for (int value = first; value <= last; ++value) {
        values[static_cast<size_t>(value)] =
            std::any_of(items.cbegin(), items.cend(), [&](const Item &item) { return item.matches(value, base); });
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
    const Compiled c = compile(*fields);
    if (c.minute.none() || c.hour.none()) {
        return std::nullopt;
    }
    // Field by field: days, then the hours of a matching day, then its minutes, instead of every
    // minute of a year. Candidates are the instants after `after`, in elapsed minutes: a local
    // minute a daylight-saving change skips does not exist, one it repeats exists twice.
    constexpr qint64 minuteMs = 60 * 1000;
    constexpr qint64 hourMs = 60 * minuteMs;
    const qint64 afterMs = after.toMSecsSinceEpoch();
    const qint64 firstMs = afterMs - ((afterMs % minuteMs) + minuteMs) % minuteMs + minuteMs;
    const qint64 limitMs = afterMs + 366LL * 24 * hourMs;
    const QDateTime first = QDateTime::fromMSecsSinceEpoch(firstMs, Qt::LocalTime);
    const QDate lastDate = QDateTime::fromMSecsSinceEpoch(limitMs, Qt::LocalTime).date();
    // The instants at which the local clock reads this date and time (none in a gap, two in a
    // repeated hour); offsets change by at most a few hours.
    const auto offsetAt = [](qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime).offsetFromUtc(); };
    const auto steadyAround = [&offsetAt](qint64 ms) { return offsetAt(ms - 3 * hourMs) == offsetAt(ms + 3 * hourMs); };
    const auto instantsOf = [&steadyAround](const QDate &date, const QTime &time) {
        std::vector<qint64> found;
        const qint64 guess = QDateTime(date, time, Qt::LocalTime).toMSecsSinceEpoch();
        if (steadyAround(guess)) { // no change of offset near: exactly this one
            const QDateTime at = QDateTime::fromMSecsSinceEpoch(guess, Qt::LocalTime);
            if (at.date() == date && at.time() == time) {
                found.push_back(guess);
            }
            return found;
        }
        for (qint64 shift = -3 * hourMs; shift <= 3 * hourMs; shift += 15 * minuteMs) {
            const QDateTime probe = QDateTime::fromMSecsSinceEpoch(guess + shift, Qt::LocalTime);
            if (probe.date() == date && probe.time() == time) {
                found.push_back(guess + shift);
            }
        }
        return found;
    };
    // Three hours before the search start cover any repeated local hour.
    const int startHour = std::max(0, first.time().hour() - 3);
    for (QDate date = first.date(); date <= lastDate; date = date.addDays(1)) {
        const int weekday = date.dayOfWeek() % 7; // Qt: Monday 1 … Sunday 7; cron: Sunday 0
        if (!c.day[size_t(date.day())] || !c.month[size_t(date.month())] || !c.weekday[size_t(weekday)]) {
            continue;
        }
        std::optional<qint64> best;
        for (int hour = date == first.date() ? startHour : 0; hour < 24; ++hour) {
            if (!c.hour[size_t(hour)]) {
                continue;
            }
            for (int minute = 0; minute < 60; ++minute) {
                if (!c.minute[size_t(minute)]) {
                    continue;
                }
                const std::vector<qint64> instants = instantsOf(date, QTime(hour, minute));
                for (const qint64 at : instants) {
                    if (at >= firstMs && at < limitMs && (!best || at < *best)) {
                        best = at;
                    }
                }
                // Local order is elapsed order but for a repeated hour: once past the best
                // by more than any shift, nothing earlier can come.
                if (best && ((!instants.empty() && instants.front() > *best + 3 * hourMs) || steadyAround(*best))) {
                    return QDateTime::fromMSecsSinceEpoch(*best, Qt::LocalTime);
                }
            }
        }
        if (best) {
            return QDateTime::fromMSecsSinceEpoch(*best, Qt::LocalTime);
        }
    }
    return std::nullopt;
}

} // namespace tarnvale
