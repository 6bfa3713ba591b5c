#include "core/json/reader.h"

#include <gtest/gtest.h>

using namespace tarnvale::json;

namespace {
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
    EXPECT_EQ(textOr(sample, {"display_name", "displayName"}, QString()), QStringLiteral("Camel"));
    EXPECT_EQ(requiredInteger(sample, "count"), 3);
    EXPECT_EQ(requiredInteger(sample, "neg"), -2);
    EXPECT_EQ(integerOr(sample, "missing", 9), 9);
    EXPECT_EQ(boolOr(sample, "flag", false), true);
    EXPECT_EQ(textList(sample, "list"), (QStringList{"a", "b"}));
    EXPECT_TRUE(textList(sample, "missing").isEmpty());
}

TEST(JsonReader, ParsesIsoTimesWithAndWithoutZone) {
    const QDateTime utc10(QDate(2025, 3, 1), QTime(10, 0), Qt::UTC);
    EXPECT_EQ(requiredTime(sample, "t_zone"), utc10.addSecs(-2 * 3600));
    EXPECT_EQ(requiredTime(sample, "t_plain"), utc10);
    EXPECT_EQ(requiredTime(sample, "t_micro"), utc10.addMSecs(123));
    EXPECT_EQ(parseIsoTime(QStringLiteral("2025-02-30T10:00:00Z")), std::nullopt);
}

TEST(JsonReader, WrongTypesAndMissingRequiredValuesNameTheKey) {
    struct Case {
        const char *name;
        std::function<void()> read;
        std::string key;
    };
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
            EXPECT_NE(std::string(e.what()).find("\"" + c.key + "\""), std::string::npos) << c.name << ": " << e.what();
        }
    }
}
