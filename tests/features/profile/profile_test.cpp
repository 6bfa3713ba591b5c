// Initials, roles and the referral summary as tables; the logging switch across restarts and
// what it does to the log.
#include "core/logging/categories.h"
#include "core/settings/logging_settings_provider.h"
#include "features/profile/screens/profile_view_model.h"
#include "features/referrals/models/referral_summary.h"
#include "features/referrals/screens/referral_card_view_model.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tarnvale {
namespace {

// Both tables run through static helpers of the view model, so no signed-in user is needed. The
// names show that initials come from the first two words and not from the first and last ("mary
// ann evans" gives MA), that extra spaces make no empty words, and that a name without a letter
// gives "?". The "émile" row needs Unicode upper-casing, which is why both sides go through
// fromUtf8.
TEST(ProfileTexts, InitialsAndRoles) {
    const struct {
        const char *name;
        const char *initials;
    } names[] = {
        {"ada lovelace", "AL"}, {"Grace", "G"},  {"mary ann evans", "MA"}, {"   ", "?"},      {"", "?"},
        {"  jo   bloggs  ", "JB"}, {"émile zola", "ÉZ"}, {"x", "X"},
    };
    for (const auto &n : names) {
        EXPECT_EQ(ProfileViewModel::initialsOf(QString::fromUtf8(n.name)), QString::fromUtf8(n.initials)) << n.name;
    }
    // Matching is exact and sensitive to case: "Super_Admin" and plain "admin" fall back to
    // "User", just as an absent role does, so an unknown role is not shown as an elevated one.
    const struct {
        std::optional<QString> role;
        const char *label;
    } roles[] = {
        {QStringLiteral("super_admin"), "Super Admin"},
        {QStringLiteral("support_admin"), "Support Admin"},
        {QStringLiteral("read_only_admin"), "Read Only Admin"},
        {QStringLiteral("admin"), "User"},
        {QStringLiteral("Super_Admin"), "User"},
        {QStringLiteral("user"), "User"},
        {std::nullopt, "User"},
    };
    for (const auto &r : roles) {
        EXPECT_EQ(ProfileViewModel::roleLabel(r.role), QLatin1String(r.label)) << r.role.value_or("<none>").toStdString();
    }
}

TEST(ReferralSummaryRecord, DefaultsNumbersAndRefusals) {
    // An empty object is a valid summary. The counts default to 0, and the reward line below shows
    // that the percentages default to 20 and 10 rather than 0.
    const ReferralSummary empty = ReferralSummary::fromJson(json::Json::object());
    EXPECT_EQ(empty.code, QString());
    EXPECT_EQ(empty.totalSignups, 0);
    EXPECT_EQ(empty.pendingReferrerRewards, 0);
    EXPECT_EQ(ReferralCardViewModel::rewardLineOf(empty),
              QStringLiteral("Friends get 20% off one month. Your 10% reward is pending until their paid plan starts."));

    // Numbers are cut, not rounded: 2.7 signups read as 2 and 25.9 percent as 25. A numeric code
    // is turned into text, and an explicit null is accepted for a count.
    const ReferralSummary odd = ReferralSummary::fromJson(json::Json::parse(
        R"({"code":12345,"total_signups":2.7,"pending_referrer_rewards":1,"qualified_referrer_rewards":null,
            "referee_discount_percent":25.9,"referrer_reward_percent":15})"));
    EXPECT_EQ(odd.code, QStringLiteral("12345"));
    EXPECT_EQ(odd.totalSignups, 2);
    EXPECT_EQ(odd.pendingReferrerRewards, 1);
    EXPECT_EQ(ReferralCardViewModel::rewardLineOf(odd),
              QStringLiteral("Friends get 25% off one month. Your 15% reward is pending until their paid plan starts."));

    // The leniency stops at other types: a number in quotes, a boolean, an array in place of a
    // number and a top-level array each throw, and none of them falls back to a default.
    for (const char *bad : {R"({"total_signups":"3"})", R"({"pending_referrer_rewards":true})",
                            R"({"qualified_referrer_rewards":"2"})", R"({"referee_discount_percent":[20]})", "[]"}) {
        EXPECT_THROW(ReferralSummary::fromJson(json::Json::parse(bad)), json::FormatError) << bad;
    }
}

TEST(LoggingSettings, TheSwitchPersistsAndChangesTheLogAtOnce) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("prefs.ini"));
    auto prefs = std::make_shared<KeyValueStore>(path);
    // The opener hands out the same open store each time, so the restart further down renews the
    // notifier but not the store. The check that reads the file itself is what proves the flag
    // reached the disk.
    const auto opener = [prefs] { return prefs; };

    auto first = std::make_unique<LoggingSettingsNotifier>(opener);
    EXPECT_FALSE(first->state()) << "absent means off";
    EXPECT_FALSE(lcHelperTraffic().isDebugEnabled());
    EXPECT_TRUE(lcHelperTraffic().isInfoEnabled()) << "only the detail is switched";

    int published = 0;
    // Connected after construction, so the count covers the change made by the setter and not the
    // initial state.
    QObject::connect(first.get(), &LoggingSettingsNotifier::stateChanged, [&] { ++published; });
    first->setHelperTrafficLogEnabled(true);
    EXPECT_TRUE(first->state());
    EXPECT_EQ(published, 1);
    EXPECT_TRUE(lcHelperTraffic().isDebugEnabled());
    // Written through to the file at once.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("helper_traffic_log_enabled=true"));

    // A restart: the new holder shows the stored flag.
    first.reset();
    // Constructing the notifier is enough to apply the stored flag to the log category; nobody
    // calls the setter here.
    const LoggingSettingsNotifier second(opener);
    EXPECT_TRUE(second.state());
    EXPECT_TRUE(lcHelperTraffic().isDebugEnabled());

    // The category is shared by the whole process, so this holder's change takes effect although
    // the second one, which loaded "on", is still alive.
    LoggingSettingsNotifier third(opener);
    third.setHelperTrafficLogEnabled(false);
    EXPECT_FALSE(lcHelperTraffic().isDebugEnabled());
    EXPECT_EQ(prefs->getBool(LoggingSettingsNotifier::helperTrafficLogKey), false);

    // A value that is no boolean reads as off.
    prefs->setString(LoggingSettingsNotifier::helperTrafficLogKey, QStringLiteral("yes"));
    EXPECT_FALSE(LoggingSettingsNotifier(opener).state());
}

// The opener throws instead of returning a store. The constructor has to absorb that and settle on
// "off", or a damaged settings file would stop whatever builds the notifier.
TEST(LoggingSettings, AnUnreadableStoreMeansOff) {
    const LoggingSettingsNotifier broken([]() -> std::shared_ptr<KeyValueStore> {
        throw KeyValueStoreFormatError(QStringLiteral("/nowhere/prefs.ini"));
    });
    EXPECT_FALSE(broken.state());
}

} // namespace
} // namespace tarnvale
