/*
 * Checks the typed JSON readers: how they convert text, numbers, booleans, lists and times, and
 * what they do with absent or unsuitable values. Absent and null values give nothing or a
 * fallback, while a wrong type raises an error naming the key. The value-level parsers for times
 * and integers return an empty optional instead of throwing, so their limits are tested in tables.
 */
#include "core/json/reader.h"

#include <gtest/gtest.h>

#include <limits>

using namespace tarnvale::json;

namespace {
// Shared by several tests, so changing an entry can affect more than one. The snake case display
// name is null on purpose, while its camel case twin holds text.
const Json sample = Json::parse(R"({
  "id": "d1", "count": 3.9, "neg": -2.5, "big": 12, "flag": true, "name_num": 5,
  "list": ["a", "b"], "bad_list": ["a", 1], "nothing": null,
  "displayName": "Camel", "display_name": null,
  "t_zone": "2025-03-01T10:00:00+02:00", "t_plain": "2025-03-01T10:00:00",
  "t_micro": "2025-03-01T10:00:00.123456Z", "t_bad": "yesterday"
})");
}

TEST(JsonReader, ReadsValuesOfTheRightType) {
    EXPECT_EQ(requiredText(sample, "id"), QStringLiteral("d1"));
    EXPECT_EQ(optionalText(sample, "missing"), std::nullopt);
    EXPECT_EQ(optionalText(sample, "nothing"), std::nullopt) << "null counts as absent";
    // The first key is present but null, so the search goes on to the second.
    EXPECT_EQ(textOr(sample, {"display_name", "displayName"}, QString()), QStringLiteral("Camel"));
    EXPECT_EQ(requiredInteger(sample, "count"), 3);
    // Truncation is toward zero: -2.5 gives -2, where rounding down would give -3.
    EXPECT_EQ(requiredInteger(sample, "neg"), -2);
    EXPECT_EQ(integerOr(sample, "missing", 9), 9);
    EXPECT_EQ(boolOr(sample, "flag", false), true);
    EXPECT_EQ(textList(sample, "list"), (QStringList{"a", "b"}));
    EXPECT_TRUE(textList(sample, "missing").isEmpty());
}

TEST(JsonReader, ParsesIsoTimesWithAndWithoutZone) {
    const QDateTime utc10(QDate(2025, 3, 1), QTime(10, 0), Qt::UTC);
    // 10:00 at two hours ahead of UTC is 08:00 UTC, hence the subtraction of 7200 seconds.
    EXPECT_EQ(requiredTime(sample, "t_zone"), utc10.addSecs(-2 * 3600));
    // A time without a zone is read as UTC, not as local time.
    EXPECT_EQ(requiredTime(sample, "t_plain"), utc10);
    // QDateTime holds milliseconds, so .123456 keeps 123 and drops the remaining 456 microseconds.
    EXPECT_EQ(requiredTime(sample, "t_micro"), utc10.addMSecs(123));
    // The text has the right shape, but February has no 30th day, so the calendar date is checked
    // too.
    EXPECT_EQ(parseIsoTime(QStringLiteral("2025-02-30T10:00:00Z")), std::nullopt);
}

// Offsets beyond +-18:00 and instants outside the years 1-9999 have no ISO-8601 text to be
// written back as; the reader refuses them.
TEST(JsonReader, RefusesTimesThatCannotBeWrittenBack) {
    // Both limits are tested from each side. An offset of 18:00 is accepted and 18:01 is not, also
    // in the compact and hour-only forms. The year is judged after conversion to UTC:
    // 9999-12-31T23:59:59-00:01 would become 00:00:59 in year 10000, and 0001-01-01T00:00:00+00:01
    // would fall a minute before year 1.
    const std::vector<std::pair<const char *, std::optional<QDateTime>>> cases = {
        {"9999-12-31T23:59:59+99:99", std::nullopt},
        {"2025-01-01T00:00:00+18:01", std::nullopt},
        {"2025-01-01T00:00:00-1801", std::nullopt},
        {"2025-01-01T00:00:00+19", std::nullopt},
        {"2025-01-01T00:00:00+12:60", std::nullopt},
        {"9999-12-31T23:59:59-00:01", std::nullopt},
        {"0001-01-01T00:00:00+00:01", std::nullopt},
        {"2025-01-01T00:00:00+18:00", QDateTime(QDate(2024, 12, 31), QTime(6, 0), Qt::UTC)},
        {"2025-01-01T00:00:00-18:00", QDateTime(QDate(2025, 1, 1), QTime(18, 0), Qt::UTC)},
        {"9999-12-31T23:59:59.999Z", QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59, 999), Qt::UTC)},
        {"0001-01-01T00:00:00", QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC)},
    };
    for (const auto &[text, time] : cases) {
        EXPECT_EQ(parseIsoTime(QString::fromLatin1(text)), time) << text;
    }
}

// Numbers are truncated to a signed 64-bit integer; one outside that range is none (a format
// error for the strict readers), never the value it wraps to.
TEST(JsonReader, NumbersBeyondTheSignedRangeNeverWrap) {
    // 9223372036854775807 is the largest signed 64-bit value, so the next integer must be refused;
    // 18446744073709551615 would wrap to -1. The floating-point entries need a range check before
    // conversion, since converting an out-of-range double to an integer is undefined in C++.
    // Quoted digits and booleans are not numbers here.
    const std::vector<std::pair<const char *, std::optional<qint64>>> cases = {
        {"18446744073709551615", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"9223372036854775807", std::numeric_limits<qint64>::max()},
        {"-9223372036854775808", std::numeric_limits<qint64>::min()},
        {"9.3e18", std::nullopt},
        {"-1e300", std::nullopt},
        {"-2.9", -2},
        {"\"12\"", std::nullopt},
        {"true", std::nullopt},
    };
    for (const auto &[text, integer] : cases) {
        const Json value = Json::parse(text);
        EXPECT_EQ(integerValue(value), integer) << text;
        // Only real numbers go on to the strict reader, which must agree with integerValue: the
        // same integer, or a FormatError where that gave none.
        if (value.is_number()) {
            const Json object{{"n", value}};
            if (integer) {
                EXPECT_EQ(requiredInteger(object, "n"), *integer) << text;
            } else {
                EXPECT_THROW(requiredInteger(object, "n"), FormatError) << text;
            }
        }
    }
}

TEST(JsonReader, WrongTypesAndMissingRequiredValuesNameTheKey) {
    struct Case {
        const char *name;
        std::function<void()> read;
        std::string key;
    };
    // In the last case the first key is absent, so the reader moves on to the second, finds a
    // number there and must blame that key, not the first one asked for.
    const std::vector<Case> cases = {
        {"text from number", [] { requiredText(sample, "name_num"); }, "name_num"},
        {"missing text", [] { requiredText(sample, "absent"); }, "absent"},
        {"integer from text", [] { optionalInteger(sample, "id"); }, "id"},
        {"integer from bool", [] { optionalInteger(sample, "flag"); }, "flag"},
        {"bool from number", [] { optionalBool(sample, "big"); }, "big"},
        {"list with a number", [] { textList(sample, "bad_list"); }, "bad_list"},
        {"list from text", [] { textList(sample, "id"); }, "id"},
        {"time from garbage", [] { optionalTime(sample, "t_bad"); }, "t_bad"},
        {"alternative key with wrong type", [] { optionalText(sample, {"absent", "count"}); }, "count"},
    };
    for (const auto &c : cases) {
        try {
            c.read();
            ADD_FAILURE() << c.name << ": no error";
        } catch (const FormatError &e) {
            EXPECT_EQ(e.key(), c.key) << c.name;
            // The message must hold the key in double quotes, besides the separate key() value.
            EXPECT_NE(std::string(e.what()).find("\"" + c.key + "\""), std::string::npos) << c.name << ": " << e.what();
        }
    }
}
