// Session, billing and usage records: reading rules, and the usage store across restarts.
#include "features/billing/models/billing_status.h"
#include "features/vpn/models/session_api.h"
#include "features/vpn/models/session_record.h"
#include "features/vpn/providers/sessions_history_notifier.h"
#include "features/vpn/services/traffic_usage_store.h"
#include "support/auth_scope.h"
#include "support/qt_printers.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tarnvale;
using namespace std::chrono_literals;
using tarnvale::testing::await;
using tarnvale::testing::AuthScope;
using Json = json::Json;

namespace {
// The smallest body these tests expect to be accepted. Each check parses a fresh copy and removes
// or overrides one key, so a throw can be put down to that key alone. Adding an optional key here
// would take away the default checks that rely on its absence.
const char *const minimalSession = R"({"session_id": "s1", "resolved_device_id": "d1",
    "wireguard": {"interface": {}, "peer": {"public_key": "k", "endpoint": "h:1", "allowed_ips": ["10.0.0.1/32"]}}})";
}

TEST(SessionApiRecords, ConnectResponseDefaultsAndRequiredParts) {
    const auto r = ConnectResponse::fromJson(Json::parse(minimalSession));
    EXPECT_EQ(r.activeTransport, QStringLiteral("hub"));
    EXPECT_EQ(r.expiresIn, 300);
    EXPECT_EQ(r.wireguard.peer.persistentKeepalive, 25);
    EXPECT_FALSE(r.resolvedDevicePublicIp);
    // The text is compared whole, so the order of the keys counts as well as their values. The
    // empty interface is written out with an empty string and empty lists rather than with its
    // keys left out.
    EXPECT_EQ(r.wireguard.toJson().dump(),
              R"({"interface":{"private_key_ref":"","address":[],"dns":[]},"peer":{"public_key":"k","endpoint":"h:1","allowed_ips":["10.0.0.1/32"],"persistent_keepalive":25}})");

    // Each required part is removed on its own from an otherwise good body, so every one of the
    // three has to be enough to refuse the response.
    for (const char *broken : {"session_id", "resolved_device_id", "wireguard"}) {
        Json j = Json::parse(minimalSession);
        j.erase(broken);
        EXPECT_THROW(ConnectResponse::fromJson(j), json::FormatError) << broken;
    }
    // A default covers an absent key, not one of the wrong type: without expires_in the result is
    // 300, but "soon" throws. None of these four keys is in the minimal body, so each is optional
    // yet strict once present.
    for (const auto &[key, value] : std::vector<std::pair<std::string, Json>>{
             {"next_hop", 5}, {"expires_in", "soon"}, {"traffic_owner", true}, {"client_cidr", Json::array()}}) {
        Json j = Json::parse(minimalSession);
        j[key] = value;
        EXPECT_THROW(ConnectResponse::fromJson(j), json::FormatError) << key;
    }
    // The nested peer has required parts too: losing allowed_ips fails the whole response, while a
    // missing keepalive became 25 above.
    Json noPeerKey = Json::parse(minimalSession);
    noPeerKey["wireguard"]["peer"].erase("allowed_ips");
    EXPECT_THROW(ConnectResponse::fromJson(noPeerKey), json::FormatError);

    // A whole number written as a float, 443.0, is taken as the integer 443, but a number inside a
    // string is refused. The history and billing records below are looser and do read numeric
    // strings.
    EXPECT_EQ(SystemRelayNode::fromJson(Json::parse(R"({"id": "r", "probe_port": 443.0})")).probePort, 443);
    EXPECT_EQ(SystemRelayNode::fromJson(Json::parse(R"({"id": "r"})")).probePort, 22);
    EXPECT_THROW(SystemRelayNode::fromJson(Json::parse(R"({"id": "r", "wg_port": "51820"})")), json::FormatError);

    // The expected text has use_relay as true although no argument here says so.
    ConnectRequest request{QStringLiteral("a"), QStringLiteral("device"), QStringLiteral("b"), QStringLiteral("exit"),
                           QStringLiteral("hub"), {}};
    EXPECT_EQ(request.toJson().dump(),
              R"({"source_device_id":"a","target_type":"device","target_id":"b","mode":"exit","route_mode":"hub","use_relay":true})");
}

TEST(SessionHistoryRecords, ByteCountsAndTimesAreReadLeniently) {
    // The text in extra is spliced in before the closing brace of a JSON object, so it must be one
    // or more complete members without a trailing comma.
    struct Case {
        const char *extra;
        qint64 down;
        qint64 up;
    };
    // A numeric string counts, and a fraction is cut off, so 12.9 gives 12. An unreadable or null
    // value does not end the search: "many" is passed over for bytes_downloaded, giving 5, and
    // null for bytes_uploaded, giving 9. With no readable key left the count is 0, and a boolean
    // is not read as 1.
    const std::vector<Case> cases = {
        {R"("rx_bytes": "2048")", 2048, 0},
        {R"("download_bytes": 12.9, "tx_bytes": 7)", 12, 7},
        {R"("download_bytes": "many", "bytes_downloaded": 5, "upload_bytes": null, "bytes_uploaded": "9")", 5, 9},
        {R"("download_bytes": true, "upload_bytes": [1])", 0, 0},
    };
    for (const auto &c : cases) {
        const auto r = SessionRecord::fromJson(
            Json::parse(std::string(R"({"id": "s", "started_at": "2026-03-01T10:00:00Z", )") + c.extra + "}"));
        EXPECT_EQ(r.downloadBytes, c.down) << c.extra;
        EXPECT_EQ(r.uploadBytes, c.up) << c.extra;
        EXPECT_EQ(r.status, QStringLiteral("ended"));
        // Without an end time there is no duration at all, rather than a duration of zero.
        EXPECT_FALSE(r.durationSeconds());
    }
    const auto ended = SessionRecord::fromJson(
        Json::parse(R"({"id": "s", "started_at": "2026-03-01T10:00:00Z", "ended_at": "2026-03-01T10:01:30Z"})"));
    EXPECT_EQ(ended.durationSeconds(), 90);
    // An unreadable end time is dropped and the record still loads. The start time is required, so
    // the same kind of text there throws.
    EXPECT_FALSE(SessionRecord::fromJson(Json::parse(R"({"id": "s", "started_at": "2026-03-01T10:00:00Z", "ended_at": "later"})"))
                     .endedAt);
    EXPECT_THROW(SessionRecord::fromJson(Json::parse(R"({"id": "s", "started_at": "yesterday"})")), json::FormatError);
}

TEST(BillingStatusRecords, LenientRulesAndTheAllowance) {
    struct Case {
        const char *json;
        bool allowed;
        // A tag rather than the text itself: "limit" selects the limit message, any other text the
        // inactive one, and null skips the message check.
        const char *message; // when refused
    };
    const QString inactive = QStringLiteral("Your subscription is not active. Update billing before connecting to the VPN.");
    const QString limit = QStringLiteral(
        "Your monthly VPN data limit has been reached. Upgrade or wait for the next billing period before connecting.");
    // Only a JSON true makes the subscription active; "true" and 1 do not. A missing
    // remaining_bytes sets no limit, 0 blocks, and the string "1" still leaves one byte to use. In
    // the last row the 50 bytes left do not help, because an inactive subscription refuses by
    // itself.
    const std::vector<Case> cases = {
        {R"({"subscription_active": true})", true, nullptr},
        {R"({"subscription_active": true, "remaining_bytes": 0})", false, "limit"},
        {R"({"subscription_active": true, "remaining_bytes": "1"})", true, nullptr},
        {R"({"subscription_active": "true"})", false, "inactive"},
        {R"({"subscription_active": 1, "remaining_bytes": 50})", false, "inactive"},
    };
    for (const auto &c : cases) {
        const auto b = BillingStatus::fromJson(Json::parse(c.json));
        EXPECT_EQ(b.allowsVpn(), c.allowed) << c.json;
        if (c.message) {
            EXPECT_EQ(b.blockMessage(), std::string(c.message) == "limit" ? limit : inactive) << c.json;
        }
    }
    // One body mixes readable and unreadable values to show that a bad field does not spoil its
    // neighbours. Optional fields become empty, "yes" does not switch auto pay on, the number 3
    // becomes the text "3", and the missing plan name falls back to "Plan".
    const auto b = BillingStatus::fromJson(Json::parse(
        R"({"used_bytes": "1234", "plan_price_monthly_usd": "9.99", "current_period_end": "soon", "auto_pay_enabled": "yes",
            "monthly_data_limit_bytes": "lots", "billing_status": 3, "next_payment_at": "2026-04-01T00:00:00Z"})"));
    EXPECT_EQ(b.usedBytes, 1234);
    EXPECT_EQ(b.planPriceMonthlyUsd, 9.99);
    EXPECT_FALSE(b.currentPeriodEnd);
    EXPECT_FALSE(b.autoPayEnabled);
    EXPECT_FALSE(b.monthlyDataLimitBytes);
    EXPECT_EQ(b.billingStatus, QStringLiteral("3"));
    EXPECT_EQ(b.planDisplayName, QStringLiteral("Plan"));
    ASSERT_TRUE(b.nextPaymentAt);
    EXPECT_EQ(BillingStatus::fromJson(Json::parse(R"({"used_bytes": 12.9})")).usedBytes, 12);
    EXPECT_EQ(BillingStatus::fromJson(Json::parse(R"({"used_bytes": "twelve"})")).usedBytes, 0);
    // Prices are the exception to the lenient reading: a numeric string such as "9.99" passes, but
    // text that is no number throws instead of being shown as no price.
    for (const char *key : {"plan_price_monthly_usd", "discounted_monthly_usd", "pending_upgrade_price_monthly_usd"}) {
        EXPECT_THROW(BillingStatus::fromJson(Json{{key, "cheap"}}), json::FormatError) << key;
    }
}

// An unsigned number above the signed range reads as unreadable under each lenient rule, never as
// its wrapped value (18446744073709551615 would be -1: "limit reached").
TEST(LenientNumbers, NumbersBeyondTheSignedRangeNeverWrap) {
    // 9223372036854775808 is the first value past the signed maximum, and the one just below it
    // must still be read exactly. An unreadable remaining_bytes means no known limit, so the VPN
    // stays allowed, while used_bytes is not optional and falls to 0.
    const auto b = BillingStatus::fromJson(Json::parse(R"({"subscription_active": true, "remaining_bytes": 18446744073709551615,
        "monthly_data_limit_bytes": 9223372036854775808, "used_bytes": 18446744073709551615})"));
    EXPECT_EQ(b.remainingBytes, std::nullopt);
    EXPECT_TRUE(b.allowsVpn());
    EXPECT_EQ(b.monthlyDataLimitBytes, std::nullopt);
    EXPECT_EQ(b.usedBytes, 0);
    EXPECT_EQ(BillingStatus::fromJson(Json::parse(R"({"remaining_bytes": 9223372036854775807})")).remainingBytes,
              std::numeric_limits<qint64>::max());

    const auto r = SessionRecord::fromJson(Json::parse(R"({"id": "s", "started_at": "2026-03-01T10:00:00Z",
        "download_bytes": 18446744073709551615, "bytes_downloaded": 5, "upload_bytes": 18446744073709551615})"));
    EXPECT_EQ(r.downloadBytes, 5) << "the next key is read instead";
    EXPECT_EQ(r.uploadBytes, 0);
}

TEST(TrafficUsage, MonthlyTotalsSurviveARestartAndStartOverInANewMonth) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("prefs.ini"));
    auto clock = std::make_shared<VirtualClock>(QDateTime(QDate(2026, 3, 14), QTime(12, 0), Qt::UTC));
    // Every call opens the file anew and builds a new store, which stands for a restart: only what
    // reached the file can carry over. The inner lambda holds the shared pointer, so the
    // preferences live as long as the store that uses them.
    const auto storeAt = [&] {
        auto prefs = std::make_shared<KeyValueStore>(path);
        return TrafficUsageStore([prefs] { return prefs; }, clock);
    };
    EXPECT_EQ(storeAt().loadMonthlyTotals(), TrafficUsageTotals{});
    {
        // Only the two counters are written here, not the month key, and the next store must still
        // count them as belonging to the current month.
        KeyValueStore prefs(path);
        prefs.setInt(TrafficUsageStore::monthDownloadKey, 5000);
        prefs.setInt(TrafficUsageStore::monthUploadKey, 700);
    }
    EXPECT_EQ(storeAt().loadMonthlyTotals(), (TrafficUsageTotals{5000, 700})) << "a fresh store reads the file";

    // A corrupt counter counts from zero; the month key stays.
    {
        KeyValueStore prefs(path);
        prefs.setString(TrafficUsageStore::monthDownloadKey, QStringLiteral("lots"));
    }
    EXPECT_EQ(storeAt().loadMonthlyTotals(), (TrafficUsageTotals{0, 700}));

    // Moving from March to April makes the saved 700 stale. Loading alone has to reset the totals
    // and also save the new month key, which the next check reads straight from the file.
    clock->setWallClock(QDateTime(QDate(2026, 4, 15), QTime(12, 0), Qt::UTC));
    EXPECT_EQ(storeAt().loadMonthlyTotals(), TrafficUsageTotals{});
    EXPECT_EQ(KeyValueStore(path).getString(TrafficUsageStore::monthKey), storeAt().currentMonthKey());

    // Per-session totals: unreadable text of any kind counts as none.
    for (const char *text : {"[1, 2]", "{not json", R"({"s1": 5})", ""}) {
        KeyValueStore(path).setString(TrafficUsageStore::sessionsKey, QString::fromLatin1(text));
        EXPECT_TRUE(storeAt().loadSessionTotals().isEmpty()) << text;
    }
    KeyValueStore(path).setString(TrafficUsageStore::sessionsKey,
                                  QStringLiteral(R"({"s1": {"download": "500", "upload": 3.7}, "s2": null})"));
    const auto totals = storeAt().loadSessionTotals();
    EXPECT_EQ(totals.value(QStringLiteral("s1")), (TrafficUsageTotals{500, 3}));
    // value() gives zeros for a missing key as well, so this holds whether the null entry is
    // dropped or kept as zeros.
    EXPECT_EQ(totals.value(QStringLiteral("s2")), TrafficUsageTotals{});

    // Recording keeps the newest sessions only, and starts over from unreadable text.
    KeyValueStore(path).setString(TrafficUsageStore::sessionsKey, QStringLiteral("{not json"));
    auto store = storeAt();
    // The bound is inclusive, so one session more than the limit is recorded and the oldest, s0,
    // has to go.
    for (int i = 0; i <= TrafficUsageStore::keptSessions; ++i) {
        store.addTraffic(QStringLiteral("s%1").arg(i), {10, 1});
    }
    // addTraffic returns the month's totals, not the session's. They still include the dropped s0:
    // were keptSessions 2, three sessions would give 30 and 3, and this call would make it 35 and
    // 8.
    EXPECT_EQ(store.addTraffic(QStringLiteral("s1"), {5, 5}),
              (TrafficUsageTotals{10 * (TrafficUsageStore::keptSessions + 1) + 5, TrafficUsageStore::keptSessions + 6}));
    const auto kept = store.loadSessionTotals();
    EXPECT_EQ(kept.size(), TrafficUsageStore::keptSessions);
    EXPECT_FALSE(kept.contains(QStringLiteral("s0")));
    EXPECT_EQ(kept.value(QStringLiteral("s1")), (TrafficUsageTotals{15, 6}));
}

// Each write rewrites the whole settings file: a poll tick's counts are written together, at
// most every few seconds, and nothing counted is lost at the end.
TEST(TrafficUsage, CountsAreWrittenInBatches) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("prefs.ini"));
    auto clock = std::make_shared<VirtualClock>(QDateTime(QDate(2026, 3, 14), QTime(12, 0), Qt::UTC));
    // Reads through a separate KeyValueStore, so it sees what is in the file and not what the
    // store still holds in memory.
    const auto written = [&] { return KeyValueStore(path).getInt(TrafficUsageStore::monthDownloadKey).value_or(0); };
    {
        auto prefs = std::make_shared<KeyValueStore>(path);
        TrafficUsageStore store([prefs] { return prefs; }, clock);
        EXPECT_EQ(store.addTraffic(QStringLiteral("s1"), {100, 1}), (TrafficUsageTotals{100, 1}));
        EXPECT_EQ(written(), 100);
        // The first count was written at once. These fall 3, 6 and 9 seconds after that write, too
        // soon for another, so the file stays at 100 while the store's own total climbs to 400.
        for (int tick = 1; tick <= 3; ++tick) {
            clock->advance(3s);
            EXPECT_EQ(store.addTraffic(QStringLiteral("s1"), {100, 1}), (TrafficUsageTotals{100 + 100 * tick, 1 + tick}));
        }
        EXPECT_EQ(written(), 100) << "not yet";
        EXPECT_EQ(store.loadMonthlyTotals(), (TrafficUsageTotals{400, 4})) << "the store itself knows";
        // Ten seconds have now passed since the last write, so this call writes the held 300
        // together with its own 100, making 500. The 7 added next comes at the same instant and
        // has to wait.
        clock->advance(1s);
        store.addTraffic(QStringLiteral("s1"), {100, 1});
        EXPECT_EQ(written(), 500);
        store.addTraffic(QStringLiteral("s2"), {7, 7});
        EXPECT_EQ(written(), 500);
    }
    // Leaving the block destroys the store, which writes the waiting 7. The per-session totals go
    // out with it, as the fresh store below confirms for s2.
    EXPECT_EQ(written(), 507) << "the last counts are written when the store goes";
    auto prefs = std::make_shared<KeyValueStore>(path);
    TrafficUsageStore again([prefs] { return prefs; }, clock);
    EXPECT_EQ(again.loadSessionTotals().value(QStringLiteral("s2")), (TrafficUsageTotals{7, 7}));
}

TEST(SessionsHistory, StoredTotalsFillInWhereTheBackendHasNoCounts) {
    AuthScope scope;
    scope.signIn();
    const std::string owner =
        scope.server.backend().accounts().checkPassword(AuthScope::email.toStdString(), AuthScope::password.toStdString())->id;
    scope.server.backend().devices().seedDemo(owner);
    std::vector<std::pair<std::string, std::string>> devices;
    for (const auto &d : scope.server.backend().devices().list(owner)) {
        devices.insert(devices.begin(), {d.id, d.deviceName});
    }
    scope.server.backend().sessions().seedDemo(owner, devices);
    const auto seeded = scope.server.backend().sessions().list(owner);
    // An assertion that stops the test, because the entries are indexed right after it.
    ASSERT_EQ(seeded.size(), 3u);
    const std::string counted = seeded[0].id; // 700 MiB down in the backend
    const std::string uncounted = seeded[2].id;
    // Both sessions get stored totals, but only the uncounted one may use them. The small numbers
    // for the counted session would show up at once if they replaced the backend's.
    scope.store.prefs->setString(TrafficUsageStore::sessionsKey,
                                 QString::fromStdString(Json{{counted, {{"download", 500}, {"upload", 1}}},
                                                             {uncounted, {{"download", 500}, {"upload", 40}}}}
                                                            .dump()));
    auto history = scope.registry.read(sessionsHistoryProvider);
    await(history->fetch());
    ASSERT_TRUE(history->state().hasValue()) << history->state().error().toStdString();
    const QList<SessionRecord> records = history->state().value();
    ASSERT_EQ(records.size(), 3);
    // 700 MiB is 700 × 1048576 = 734003200 and 50 MiB is 52428800, so the stored 500 and 1 were
    // ignored here.
    EXPECT_EQ(records[0].downloadBytes, 734003200);
    EXPECT_EQ(records[0].uploadBytes, 52428800);
    EXPECT_EQ(records[2].downloadBytes, 500);
    EXPECT_EQ(records[2].uploadBytes, 40);

    // A failed refresh replaces the list loaded before: the state then carries the message from
    // the response body and no longer has a value.
    scope.server.backend().scriptNext("/sessions", {503, R"({"message":"Try later"})"});
    await(history->fetch());
    EXPECT_EQ(history->state().error(), QStringLiteral("Try later"));
    EXPECT_FALSE(history->state().hasValue());
}
