/*
 * Turns JSON into typed Qt values and reports what does not fit as a FormatError naming the key.
 * The keyed readers share one path: find() picks the first non-null alternative and notes its key,
 * then a type check or conversion reads the value. When nothing is found, required readers throw,
 * optional ones return none and the others use a fallback or an empty list. A value of the wrong
 * type throws in each of them, so a fallback does not hide bad data. integerValue() and
 * parseIsoTime() return none instead of throwing, and the keyed readers turn that into an error.
 */
#include "core/json/reader.h"

#include <QRegularExpression>
#include <QTimeZone>

#include <cmath>
#include <limits>

namespace tarnvale::json {

namespace {

// On success `key` holds the alternative that matched, so a later type error names the key really
// in the record. A missing value is reported under the first alternative.
const Json &present(const Json &object, const Keys &keys, std::string &key) {
    const Json *value = find(object, keys, &key);
    if (!value) {
        throw FormatError(keys.first(), "missing value");
    }
    return *value;
}

QString asText(const Json &value, const std::string &key) {
    if (!value.is_string()) {
        throw FormatError(key, "expected text");
    }
    return QString::fromStdString(value.get<std::string>());
}

// Keeps two failures apart: true or "12" is not a number at all, while 1e30 is a number that does
// not fit.
qint64 asInteger(const Json &value, const std::string &key) {
    if (!value.is_number()) {
        throw FormatError(key, "expected a number");
    }
    const std::optional<qint64> integer = integerValue(value);
    if (!integer) {
        throw FormatError(key, "number out of range");
    }
    return *integer;
}

QDateTime asTime(const Json &value, const std::string &key) {
    const QString text = asText(value, key);
    auto time = parseIsoTime(text);
    if (!time) {
        throw FormatError(key, "expected an ISO-8601 time");
    }
    return *time;
}

} // namespace

// Null counts as absent and the search goes on: for keys a and b, {"a": null, "b": 5} gives 5 and
// sets foundKey to b. The pointer refers into `object`, which must outlive it. When nothing is
// found, foundKey keeps its old content.
const Json *find(const Json &object, const Keys &keys, std::string *foundKey) {
    if (!object.is_object()) {
        throw FormatError(keys.first(), "expected an object holding the value");
    }
    for (const char *key : keys.all()) {
        auto it = object.find(key);
        if (it != object.end() && !it->is_null()) {
            if (foundKey) {
                *foundKey = key;
            }
            return &*it;
        }
    }
    return nullptr;
}

const Json &requireObject(const Json &value, const std::string &what) {
    if (!value.is_object()) {
        throw FormatError(what, "expected an object");
    }
    return value;
}

QString requiredText(const Json &object, const Keys &keys) {
    std::string key;
    const Json &value = present(object, keys, key);
    return asText(value, key);
}

std::optional<QString> optionalText(const Json &object, const Keys &keys) {
    std::string key;
    const Json *value = find(object, keys, &key);
    return value ? std::optional(asText(*value, key)) : std::nullopt;
}

QString textOr(const Json &object, const Keys &keys, const QString &fallback) {
    return optionalText(object, keys).value_or(fallback);
}

qint64 requiredInteger(const Json &object, const Keys &keys) {
    std::string key;
    const Json &value = present(object, keys, key);
    return asInteger(value, key);
}

std::optional<qint64> optionalInteger(const Json &object, const Keys &keys) {
    std::string key;
    const Json *value = find(object, keys, &key);
    return value ? std::optional(asInteger(*value, key)) : std::nullopt;
}

qint64 integerOr(const Json &object, const Keys &keys, qint64 fallback) {
    return optionalInteger(object, keys).value_or(fallback);
}

// Integers are accepted too and converted to double, so large ones beyond 2^53 can lose their last
// digits.
std::optional<double> optionalNumber(const Json &object, const Keys &keys) {
    std::string key;
    const Json *value = find(object, keys, &key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_number()) {
        throw FormatError(key, "expected a number");
    }
    return value->get<double>();
}

std::optional<qint64> integerValue(const Json &value) {
    // Unsigned values come first because is_number_integer() is true for them as well, and reading
    // them as signed would wrap the large ones.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > std::uint64_t(std::numeric_limits<qint64>::max())) {
            return std::nullopt;
        }
        return static_cast<qint64>(number);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        // -2^63 and 2^63 are exact doubles; the range is [-2^63, 2^63).
        constexpr double limit = 9223372036854775808.0;
        // Truncating gives 2 for 2.9 and -2 for -2.9. Infinity and NaN pass through trunc()
        // unchanged and are refused below, before the cast, which is undefined for values that do
        // not fit.
        const double truncated = std::trunc(value.get<double>());
        if (!std::isfinite(truncated) || truncated < -limit || truncated >= limit) {
            return std::nullopt;
        }
        return static_cast<qint64>(truncated);
    }
    return std::nullopt;
}

std::optional<bool> optionalBool(const Json &object, const Keys &keys) {
    std::string key;
    const Json *value = find(object, keys, &key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_boolean()) {
        throw FormatError(key, "expected a boolean");
    }
    return value->get<bool>();
}

bool boolOr(const Json &object, const Keys &keys, bool fallback) {
    return optionalBool(object, keys).value_or(fallback);
}

// One element that is not text, null included, fails the whole list; the error names the list's
// key, not the position.
QStringList textList(const Json &object, const Keys &keys) {
    std::string key;
    const Json *value = find(object, keys, &key);
    QStringList list;
    if (!value) {
        return list;
    }
    if (!value->is_array()) {
        throw FormatError(key, "expected a list of texts");
    }
    for (const Json &item : *value) {
        list.append(asText(item, key));
    }
    return list;
}

QDateTime requiredTime(const Json &object, const Keys &keys) {
    std::string key;
    const Json &value = present(object, keys, key);
    return asTime(value, key);
}

std::optional<QDateTime> optionalTime(const Json &object, const Keys &keys) {
    std::string key;
    const Json *value = find(object, keys, &key);
    return value ? std::optional(asTime(*value, key)) : std::nullopt;
}

// Reads the fields as local time, then shifts them to UTC: 2026-01-01T01:30+02:00 becomes
// 2025-12-31T23:30 UTC. Text that does not match, or a date or time that does not exist, gives
// none.
std::optional<QDateTime> parseIsoTime(const QString &input) {
    // date, optional time with optional fraction (any number of digits), optional zone
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})(?:[Tt ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?)?\s*(Z|z|[+-]\d{2}(?::?\d{2})?)?$)"));
    const auto match = pattern.match(input.trimmed());
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    // Groups that did not take part are empty and convert to 0, so a date alone means midnight and
    // 12:30 means 12:30:00.
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    // Padding and cutting give exactly three digits: "5" becomes 500 ms and "1234567" becomes 123
    // ms, cut rather than rounded.
    const QString fraction = (match.captured(7) + QStringLiteral("000")).left(3);
    const QTime time(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt(), fraction.toInt());
    if (!date.isValid() || !time.isValid()) {
        return std::nullopt;
    }
    int offsetSeconds = 0;
    const QString zone = match.captured(8);
    if (!zone.isEmpty() && zone.toUpper() != QStringLiteral("Z")) {
        // Without sign and colon, +05:30 and +0530 both read as 0530, which is 19800 seconds; +05
        // has no minutes and gives 18000.
        QString digits = zone.mid(1);
        digits.remove(QLatin1Char(':'));
        const int hours = digits.left(2).toInt();
        const int minutes = digits.size() > 2 ? digits.mid(2, 2).toInt() : 0;
        offsetSeconds = hours * 3600 + minutes * 60;
        if (minutes > 59 || offsetSeconds > maxOffsetSeconds) {
            return std::nullopt;
        }
        if (zone.startsWith(QLatin1Char('-'))) {
            offsetSeconds = -offsetSeconds;
        }
    }
    // A zone ahead of UTC has a positive offset, so it is subtracted. The year is checked after
    // the shift, since 0001-01-01T00:00+01:00 is valid as written but falls before year 1 in UTC.
    const QDateTime result = QDateTime(date, time, Qt::UTC).addSecs(-offsetSeconds);
    if (!hasIsoText(result)) {
        return std::nullopt;
    }
    return result;
}

bool hasIsoText(const QDateTime &time) {
    const int year = time.date().year();
    return time.isValid() && year >= 1 && year <= 9999;
}

QString textForm(const Json &value) {
    if (value.is_string()) {
        return QString::fromStdString(value.get<std::string>());
    }
    return QString::fromStdString(value.dump());
}

// The depth scan runs before the parser builds a value. Stray closing brackets can take the count
// below zero, but the parser rejects such text anyway.
std::optional<Json> parseUntrusted(std::string_view text) {
    // Brackets are counted outside strings only; the parser judges everything else.
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string and brackets behind it stay uncounted.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // The 256th open level is still accepted; the 257th throws.
            if (++depth > maxDepth) {
                throw FormatError("(document)", "nested deeper than " + std::to_string(maxDepth) + " levels");
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    // With exceptions turned off, a syntax error comes back as a discarded value, which becomes
    // none below.
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

// No value is written as an explicit null, while an empty text stays an empty string.
OrderedJson textOrNull(const std::optional<QString> &value) {
    return value ? OrderedJson(value->toStdString()) : OrderedJson(nullptr);
}

} // namespace tarnvale::json
