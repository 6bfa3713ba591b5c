#include "features/filesync/services/cron_matcher.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <array>
#include <bitset>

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
    const Compiled compiled = compile(*fields);
    // Truncated to the minute on the instant itself: rebuilding it from the local date and time
    // would lose which of the two repeated hours of a fall-back night it is in.
    constexpr qint64 minuteMs = 60 * 1000;
    const qint64 afterMs = after.toMSecsSinceEpoch();
    const qint64 flooredMs = afterMs - ((afterMs % minuteMs) + minuteMs) % minuteMs;
    QDateTime candidate = QDateTime::fromMSecsSinceEpoch(flooredMs + minuteMs, Qt::LocalTime);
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
