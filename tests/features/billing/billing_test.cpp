// Billing texts and plan rows as tables; the plan and action holders through the billing view
// model against the dev backend, and what the backend refuses.
#include "core/api/api_client_provider.h"
#include "core/api/api_exception.h"
#include "features/billing/models/billing_texts.h"
#include "features/billing/providers/billing_provider.h"
#include "features/billing/providers/billing_status_provider.h"
#include "features/billing/screens/billing_view_model.h"
#include "support/auth_scope.h"

#include <gtest/gtest.h>

namespace tarnvale {
namespace {

using testing::await;
using namespace billing_texts;

// Typed as qint64 so that the products below and in the tables are worked out in 64 bits: 100 *
// GiB is 107374182400, far beyond a 32-bit int.
constexpr qint64 KiB = 1024;
constexpr qint64 GiB = KiB * KiB * KiB;
constexpr qint64 TiB = GiB * KiB;

// Plain functions checked through tables, without a backend. Each check streams its input, so a
// failure names the row it came from.
TEST(BillingTexts, PricesSizesUsageAndDates) {
    // The card keeps the shortest form with one decimal at least; rows always two.
    const struct {
        double usd;
        const char *card;
        const char *row;
    } prices[] = {
        {12, "12.0", "$12.00/month"}, {9.99, "9.99", "$9.99/month"}, {4.5, "4.5", "$4.50/month"},
        {0, "0.0", "$0.00/month"},    {9.999, "9.999", "$10.00/month"}, {1234567, "1234567.0", "$1234567.00/month"},
    };
    for (const auto &p : prices) {
        EXPECT_EQ(shortestPrice(p.usd), QLatin1String(p.card)) << p.usd;
        EXPECT_EQ(rowPrice(p.usd), QLatin1String(p.row)) << p.usd;
    }
    // In a row a missing price means a plan sold through sales, unlike 0, which is printed as
    // $0.00. The card has no such case and falls back to $0.0.
    EXPECT_EQ(rowPrice(std::nullopt), QStringLiteral("Contact sales"));

    BillingStatus status;
    EXPECT_EQ(cardPriceLine(status), QStringLiteral("$0.0/month")) << "no price at all";
    status.planPriceMonthlyUsd = 12;
    EXPECT_EQ(cardPriceLine(status), QStringLiteral("$12.0/month"));
    // The plan price of 12 is still set here, so the result shows which of the two prices is
    // preferred.
    status.discountedMonthlyUsd = 8.99;
    EXPECT_EQ(cardPriceLine(status), QStringLiteral("$8.99/month")) << "the coupon's price wins";

    // A unit starts at exactly 1024 of the one below: 1023 stays in bytes and 1024 is 1.0 KB. TB
    // is the last unit, so 2048 TB is not scaled further, and a negative count is printed as plain
    // bytes.
    const struct {
        qint64 bytes;
        const char *text;
    } sizes[] = {
        {0, "0 B"},           {512, "512 B"},           {1023, "1023 B"},         {1024, "1.0 KB"},
        {1536, "1.5 KB"},     {5000, "4.9 KB"},         {10 * GiB, "10.0 GB"},    {TiB, "1.0 TB"},
        {2048 * TiB, "2048.0 TB"}, {-5, "-5 B"},
    };
    for (const auto &s : sizes) {
        EXPECT_EQ(byteSize(s.bytes), QLatin1String(s.text)) << s.bytes;
    }

    // The text reports the numbers as they are, but the fraction is held between 0 and 1 for the
    // bar: 150 of 100 GB would be 1.5 and gives 1.0, -10 of 100 gives 0.0. With no limit the text
    // drops its "of" part and the fraction is 0.
    const struct {
        qint64 used;
        std::optional<qint64> limit;
        const char *text;
        double fraction;
    } usage[] = {
        {5000, 0, "4.9 KB of 0 B used", 0.0}, // a limit of 0 is still a limit in the text
        {50 * GiB, 100 * GiB, "50.0 GB of 100.0 GB used", 0.5},
        {150 * GiB, 100 * GiB, "150.0 GB of 100.0 GB used", 1.0},
        {-10, 100, "-10 B of 100 B used", 0.0},
        {2 * GiB, std::nullopt, "2.0 GB used", 0.0},
    };
    for (const auto &u : usage) {
        EXPECT_EQ(usageText(u.used, u.limit), QLatin1String(u.text)) << u.used;
        EXPECT_DOUBLE_EQ(usageFraction(u.used, u.limit), u.fraction) << u.used;
    }

    EXPECT_EQ(dateText(std::nullopt), QStringLiteral("-"));
    EXPECT_EQ(dateText(QDateTime(QDate(2025, 3, 7), QTime(0, 5))), QStringLiteral("2025-03-07"));
    // 23:30 UTC on the last day of the year is already 1 January in zones east of UTC by half an
    // hour or more. The expected day is worked out with toLocalTime(), so the check holds in
    // whatever zone the test runs.
    const QDateTime instant = QDateTime(QDate(2025, 12, 31), QTime(23, 30), Qt::UTC);
    EXPECT_EQ(dateText(instant), instant.toLocalTime().date().toString(Qt::ISODate)) << "the local day of the instant";
}

TEST(BillingTexts, OnlyOneWarningOnTheCard) {
    const QString inactive = QStringLiteral("Your subscription is not active. Update billing before connecting to the VPN.");
    const QString limit = QStringLiteral(
        "Your monthly VPN data limit has been reached. Upgrade or wait for the next billing period before connecting.");
    // An inactive subscription wins over a used-up limit. Zero and below count as used up, 1 byte
    // left does not, and an absent value means there is no limit to warn about.
    const struct {
        bool active;
        std::optional<qint64> remaining;
        QString line;
    } cases[] = {
        {false, 0, inactive}, {false, std::nullopt, inactive}, {true, 0, limit},
        {true, -3, limit},    {true, 1, QString()},            {true, std::nullopt, QString()},
    };
    for (const auto &c : cases) {
        BillingStatus status;
        status.subscriptionActive = c.active;
        status.remainingBytes = c.remaining;
        // The -999 stands for an absent value in the failure message and plays no part in the
        // check.
        EXPECT_EQ(warningLine(status), c.line) << c.active << " " << c.remaining.value_or(-999);
    }
}

// Each record goes through the JSON parser and then planRow, so a row pins both the reading of the
// fields and the texts made from them.
TEST(BillingPlans, RowsFromLenientRecords) {
    // The label and the upgrade flag are compared apart because they fall back differently. A
    // record without change_kind gets "Upgrade" and true, while the unknown kind "sideways" gets
    // the same label but false. Device counts lose their fraction, 2.9 giving 2, text that is no
    // number gives 0, and -1 reads as unlimited.
    const struct {
        const char *json;
        const char *id;
        const char *name;
        const char *subtitle;
        bool current;
        const char *button;
        bool upgradeDialog;
    } cases[] = {
        {R"({"id":"ent","display_name":"Enterprise","max_concurrent_sessions":-1})", "ent", "Enterprise",
         "Contact sales - Unlimited devices", false, "Upgrade", true},
        {R"({"id":"basic","price_monthly_usd":4.5,"max_concurrent_sessions":3,"change_kind":"downgrade"})", "basic", "Plan",
         "$4.50/month - 3 devices", false, "Downgrade", false},
        // Text where numbers belong is read; "true" as text does not make a plan current, and a
        // "current" kind that is not the current plan gets a button that asks to downgrade.
        {R"({"id":"team","price_monthly_usd":"12","max_concurrent_sessions":"25","is_current":"true","change_kind":"current"})",
         "team", "Plan", "$12.00/month - 25 devices", false, "Current", false},
        {R"({"id":7,"display_name":null,"price_monthly_usd":12,"max_concurrent_sessions":2.9,"is_current":true})", "7", "Plan",
         "$12.00/month - 2 devices", true, "Upgrade", true},
        {R"({"max_concurrent_sessions":"lots","change_kind":"sideways"})", "", "Plan", "Contact sales - 0 devices", false,
         "Upgrade", false},
    };
    for (const auto &c : cases) {
        const QVariantMap row = BillingViewModel::planRow(CustomerPlan::fromJson(json::Json::parse(c.json)));
        EXPECT_EQ(row.value("id").toString(), QLatin1String(c.id)) << c.json;
        EXPECT_EQ(row.value("name").toString(), QLatin1String(c.name)) << c.json;
        EXPECT_EQ(row.value("subtitle").toString(), QLatin1String(c.subtitle)) << c.json;
        EXPECT_EQ(row.value("current").toBool(), c.current) << c.json;
        EXPECT_EQ(row.value("buttonLabel").toString(), QLatin1String(c.button)) << c.json;
        EXPECT_EQ(row.value("upgrade").toBool(), c.upgradeDialog) << c.json;
    }
    // A limit given as digits in text is read, and one that is no number becomes absent. A bad
    // price is treated more strictly, as the throw below shows.
    const CustomerPlan limited = CustomerPlan::fromJson(json::Json::parse(R"({"monthly_data_limit_bytes":"1024"})"));
    EXPECT_EQ(limited.monthlyDataLimitBytes, 1024);
    EXPECT_EQ(CustomerPlan::fromJson(json::Json::parse(R"({"monthly_data_limit_bytes":"x"})")).monthlyDataLimitBytes,
              std::nullopt);
    // One price that is no number fails the whole list.
    EXPECT_THROW(json::recordArray<CustomerPlan>(json::Json::parse(R"([{"id":"a"},{"id":"b","price_monthly_usd":"cheap"}])"), "plans"),
                 json::FormatError);
    // A JSON null is an empty list, not a format error.
    EXPECT_TRUE(json::recordArray<CustomerPlan>(json::Json(nullptr), "plans").isEmpty());
}

// The billing screen's model against the dev backend: the demo account starts on Pro.
struct BillingFlow : ::testing::Test {
    void SetUp() override {
        scope.signIn();
        owner = scope.ownerId();
        // Notices are collected from before the model exists, so one posted during its first load
        // is recorded too.
        QObject::connect(&notices, &Notices::posted, [this](const QString &text, bool isError, int ms, const QString &) {
            shown.push_back({text, isError, ms});
        });
    }
    // Returns once both loads have ended, whether in data or in an error, so a test must check the
    // status itself. The model is built on the fixture's registry and notices; held in a test's
    // local variable, it is destroyed before them.
    std::unique_ptr<BillingViewModel> open() {
        auto vm = std::make_unique<BillingViewModel>(scope.registry, &notices);
        EXPECT_TRUE(testing::spinUntil([&] { return vm->status() != "loading" && vm->plansStatus() != "loading"; }));
        return vm;
    }
    // Waits for the running action to end and the reloads it started to land.
    void settle(BillingViewModel &vm) {
        // The running flags alone are not enough, since the model would still show the old data
        // while a provider reloads. On a timeout ASSERT_TRUE leaves this helper but not the
        // calling test, which goes on to its next check.
        ASSERT_TRUE(testing::spinUntil([&] {
            return !vm.actionRunning() && !vm.couponRunning() && !scope.registry.read(billingPlansProvider).isLoading() &&
                   !scope.registry.read(billingStatusProvider).isLoading();
        }));
    }
    // An unknown id gives an empty map, whose values read as false or "". A check that expects
    // false would therefore pass for a plan that is not in the list.
    QVariantMap plan(const BillingViewModel &vm, const QString &id) {
        for (const QVariant &row : vm.plans()) {
            if (row.toMap().value("id") == id) {
                return row.toMap();
            }
        }
        return {};
    }
    // The count is a running total for the path, so tests compare it with an earlier reading where
    // requests have already been made.
    int requests(const char *path) { return scope.server.backend().requestCount(path); }

    struct Shown {
        QString text;
        bool isError;
        int ms;
    };
    testing::AuthScope scope;
    std::string owner;
    Notices notices;
    std::vector<Shown> shown;
};

TEST_F(BillingFlow, PlanChangesAndAutoRenewReloadWhatTheyChanged) {
    auto vm = open();
    ASSERT_EQ(vm->status(), QStringLiteral("loaded")) << vm->errorText().toStdString();
    EXPECT_EQ(vm->planName(), QStringLiteral("Pro"));
    EXPECT_EQ(vm->priceLine(), QStringLiteral("$9.99/month"));
    EXPECT_EQ(vm->statusLine(), QStringLiteral("Status: active"));
    EXPECT_EQ(vm->usageText(), QStringLiteral("13.2 GB of 100.0 GB used"));
    EXPECT_EQ(vm->couponLabel(), QStringLiteral("Coupon code"));
    EXPECT_TRUE(vm->warningLine().isEmpty());
    ASSERT_EQ(vm->plans().size(), 5);
    EXPECT_TRUE(plan(*vm, "pro").value("current").toBool());
    EXPECT_EQ(plan(*vm, "team").value("subtitle").toString(), QStringLiteral("$24.00/month - 25 devices"));
    EXPECT_EQ(plan(*vm, "basic").value("buttonLabel").toString(), QStringLiteral("Downgrade"));
    // The period's end is taken from the screen's own text, so the later lines can be compared
    // with it without a fixed date.
    const QString periodEnd = vm->renewsLine().mid(QStringLiteral("Renews: ").size());
    EXPECT_EQ(vm->autoRenewDetail(), QStringLiteral("Next payment: ") + periodEnd);

    // An upgrade waits for payment; the plans are read again too.
    const int plansBefore = requests("/billing/plans");
    vm->changePlan(QStringLiteral("team"));
    // The flag is up as soon as changePlan returns. settle() relies on that: if it rose later, the
    // wait could end before the action had begun.
    EXPECT_TRUE(vm->actionRunning());
    settle(*vm);
    EXPECT_EQ(scope.server.lastBody("/billing/plan"), R"({"plan_tier":"team"})");
    EXPECT_EQ(vm->upgradeLine(), QStringLiteral("Upgrade pending: Team"));
    EXPECT_EQ(vm->planName(), QStringLiteral("Pro")) << "the plan changes only after payment";
    EXPECT_EQ(requests("/billing/plans"), plansBefore + 1);

    // A downgrade replaces it and is dated to the period's end.
    vm->changePlan(QStringLiteral("basic"));
    settle(*vm);
    // At most one change is pending here: scheduling the downgrade clears the waiting upgrade.
    EXPECT_TRUE(vm->upgradeLine().isEmpty());
    EXPECT_EQ(vm->downgradeLine(), QStringLiteral("Downgrade scheduled: Basic on ") + periodEnd);

    // Auto-renew off and on again: no body either way; the status is read again, not the plans.
    const int plansNow = requests("/billing/plans");
    vm->cancelAutoRenew();
    settle(*vm);
    EXPECT_EQ(scope.server.lastBody("/billing/auto-renew/cancel"), "");
    EXPECT_FALSE(vm->autoRenewOn());
    EXPECT_EQ(vm->autoRenewLine(), QStringLiteral("Auto-renew: off"));
    EXPECT_EQ(vm->autoRenewDetail(), QStringLiteral("Auto-renew is off — subscription will not renew"));
    vm->enableAutoRenew();
    settle(*vm);
    EXPECT_EQ(requests("/billing/auto-renew/enable"), 1);
    EXPECT_TRUE(vm->autoRenewOn());
    EXPECT_EQ(vm->autoRenewDetail(), QStringLiteral("Next payment: ") + periodEnd);
    EXPECT_EQ(requests("/billing/plans"), plansNow);
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(shown.empty()) << shown.front().text.toStdString();
}

TEST_F(BillingFlow, CouponsAndFailuresShowTheirTextFormOnce) {
    auto vm = open();

    // A blank code sends nothing and changes nothing.
    int changes = 0;
    // Connected after open(), so changes from the first load are not counted.
    QObject::connect(vm.get(), &BillingViewModel::changed, [&] { ++changes; });
    vm->applyCoupon(QStringLiteral("   "));
    // Nothing is expected to happen, so there is no condition to wait for; the 200 ms give a
    // request time to reach the backend if one were sent.
    testing::spin(200);
    EXPECT_EQ(requests("/billing/coupon"), 0);
    EXPECT_EQ(changes, 0);

    vm->applyCoupon(QStringLiteral(" welcome10 "));
    EXPECT_TRUE(vm->couponRunning());
    settle(*vm);
    EXPECT_EQ(scope.server.lastBody("/billing/coupon"), R"({"code":"welcome10"})");
    EXPECT_EQ(vm->couponLabel(), QStringLiteral("Coupon: WELCOME10"));
    EXPECT_EQ(vm->priceLine(), QStringLiteral("$8.99/month"));
    EXPECT_TRUE(shown.empty()) << "success says nothing";

    // Refusals: one red notice each, in the failure's text form; the data stays.
    vm->applyCoupon(QStringLiteral("NOPE"));
    settle(*vm);
    vm->changePlan(QStringLiteral("enterprise"));
    settle(*vm);
    // Queued before the call, because the scripted answer goes to the next request on that path.
    scope.server.backend().scriptNext("/billing/auto-renew/cancel", {503, R"({"message":"Billing is down"})"});
    vm->cancelAutoRenew();
    settle(*vm);
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].text, QStringLiteral("ApiException(404): Coupon not found."));
    EXPECT_EQ(shown[1].text,
              QStringLiteral("ApiException(400): The Enterprise plan is sold through sales. Contact sales to change to it."));
    EXPECT_EQ(shown[2].text, QStringLiteral("ApiException(503): Billing is down"));
    for (const Shown &notice : shown) {
        EXPECT_TRUE(notice.isError);
        EXPECT_EQ(notice.ms, 4000);
    }
    // The coupon accepted earlier survives the refused one, and auto-renew is still on because the
    // cancel failed.
    EXPECT_EQ(vm->couponLabel(), QStringLiteral("Coupon: WELCOME10"));
    EXPECT_TRUE(vm->autoRenewOn());
    EXPECT_FALSE(vm->actionRunning());
    // The failure stays in the action's state after its notice was shown.
    EXPECT_EQ(scope.registry.read(billingActionProvider)->state().error(), QStringLiteral("ApiException(503): Billing is down"));

    // The same failure again is a new failure and is shown again.
    scope.server.backend().scriptNext("/billing/auto-renew/cancel", {503, R"({"message":"Billing is down"})"});
    // The error text equals the one already held in the state, so this catches a notice that
    // depends on the text changing.
    vm->cancelAutoRenew();
    settle(*vm);
    EXPECT_EQ(shown.size(), 4u);
}

TEST_F(BillingFlow, LoadFailuresReplaceOnlyTheirArea) {
    // Both answers are scripted before open(), which starts the two loads. The first fails by its
    // HTTP status, the second arrives as a 200 and fails while its price is being read.
    scope.server.backend().scriptNext("/billing", {503, R"({"message":"Maintenance"})"});
    scope.server.backend().scriptNext("/billing/plans", {200, R"([{"id":"a","price_monthly_usd":"cheap"}])"});
    auto vm = open();
    EXPECT_EQ(vm->status(), QStringLiteral("error"));
    EXPECT_EQ(vm->errorText(), QStringLiteral("Could not load billing: ApiException(503): Maintenance"));
    EXPECT_EQ(vm->plansStatus(), QStringLiteral("error"));
    EXPECT_EQ(vm->plansError(),
              QStringLiteral("Could not load plans: FormatException: expected a decimal number for \"price_monthly_usd\""));
    EXPECT_TRUE(vm->plans().isEmpty());

    // Actions reload what they changed, and each area recovers on its own.
    vm->enableAutoRenew();
    settle(*vm);
    EXPECT_EQ(vm->status(), QStringLiteral("loaded"));
    EXPECT_EQ(vm->plansStatus(), QStringLiteral("error")) << "auto-renew does not reload the plans";
    vm->changePlan(QStringLiteral("team"));
    settle(*vm);
    EXPECT_EQ(vm->status(), QStringLiteral("loaded"));
    EXPECT_EQ(vm->plansStatus(), QStringLiteral("loaded"));
}

// What the backend refuses, and that an account's billing is its own.
TEST_F(BillingFlow, BackendChecksBodiesAndKeepsAccountsApart) {
    // The requests go straight through the API client, past the view model, so bodies can be sent
    // that its own methods would not build.
    auto api = scope.registry.read(apiClientProvider);
    // Gives back the text of the ApiException the post ends in, so each rule is checked by its
    // status code and its message together.
    const auto refusal = [&](const char *path, std::optional<json::OrderedJson> body) -> std::string {
        return testing::errorOf<ApiException>(api->post(QString::fromLatin1(path), std::move(body)));
    };
    EXPECT_EQ(refusal("/billing/plan", json::OrderedJson::object()), R"(ApiException(400): "plan_tier" is required.)");
    EXPECT_EQ(refusal("/billing/plan", json::OrderedJson{{"plan_tier", 5}}), R"(ApiException(400): "plan_tier" must be a plan id.)");
    EXPECT_EQ(refusal("/billing/plan", json::OrderedJson{{"plan_tier", "gold"}}), R"(ApiException(400): Unknown plan "gold".)");
    // The plan id is valid here, so the extra field by itself is enough for the refusal.
    EXPECT_EQ(refusal("/billing/plan", json::OrderedJson{{"plan_tier", "team"}, {"user_id", "someone"}}),
              R"(ApiException(400): Unknown field "user_id".)");
    // The demo account is on Pro, so asking for that plan conflicts with its state; hence 409 and
    // not 400.
    EXPECT_EQ(refusal("/billing/plan", json::OrderedJson{{"plan_tier", "pro"}}), "ApiException(409): You are already on the Pro plan.");
    EXPECT_EQ(refusal("/billing/auto-renew/cancel", json::OrderedJson{{"now", true}}), "ApiException(400): This request takes no body.");
    EXPECT_EQ(refusal("/billing/coupon", json::OrderedJson{{"code", "two words"}}),
              R"(ApiException(400): "code" must be 1 to 32 letters, digits, hyphens or underscores.)");
    // This code fits the allowed characters and length, so it gets past the format check above and
    // is refused for its expiry.
    EXPECT_EQ(refusal("/billing/coupon", json::OrderedJson{{"code", "winter2024"}}), "ApiException(400): This coupon has expired.");

    // Another account's changes never show in this one's billing.
    auto &store = scope.server.backend().billing();
    const devbackend::User other = scope.server.seedAccount("maya@tarnvale.test", "another password", "Maya Chen", "maya");
    store.setTier(other.id, "free");
    // On the free tier there is no price to discount, so a code that works for the demo account is
    // refused here.
    EXPECT_EQ(store.applyCoupon(other.id, "WELCOME10"), devbackend::BillingStore::CouponResult::FreePlan);
    // This leaves a pending Team upgrade on the other account, which the next read must not show.
    ASSERT_EQ(store.requestPlan(other.id, *devbackend::BillingStore::plan("team")), devbackend::BillingStore::PlanResult::Upgraded);
    // Fetched over the API as the demo account: still on Pro and with nothing pending.
    const BillingStatus mine = BillingStatus::fromJson(await(api->get(QStringLiteral("/billing"))));
    EXPECT_EQ(mine.planDisplayName, QStringLiteral("Pro"));
    EXPECT_EQ(mine.pendingUpgradePlanDisplayName, std::nullopt);
    EXPECT_NE(store.referralCode(other.id), store.referralCode(owner));
}

} // namespace
} // namespace tarnvale
