/*
 * Runs the API client against a local HTTPS backend and checks what each answer, refusal or
 * silence does to the caller, to the stored tokens and to the backend's request log. A typical
 * test scripts the next answer for a path, starts a request in a TaskProbe and then reads the
 * outcome. Time-outs run on a virtual clock, so a test first pumps until the request has reached
 * the wanted stage and only then advances the time. The refresh tests also change the accounts or
 * the secret store behind the client's back, as a second process would.
 */
#include "core/api/api_client.h"
#include "core/api/api_path.h"
#include "core/storage/file_lock.h"
#include "core/storage/file_secret_store.h"
#include "support/backend_fixture.h"
#include "support/stalling_tls_server.h"
#include "support/storage_fixture.h"
#include "support/task_probe.h"

#include <QSslCertificate>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimeZone>

#include <ctime>

#include <gtest/gtest.h>

using namespace tarnvale;
using namespace std::chrono_literals;
using tarnvale::testing::await;
using tarnvale::testing::BackendFixture;
using tarnvale::testing::DevCertificates;
using tarnvale::testing::pumpUntil;
using tarnvale::testing::StorageFixture;
using tarnvale::testing::TaskProbe;
using Json = json::Json;

namespace {

// The client is built from the server, store and clock, so these are declared before it. A test
// reads tokens through the same storage the client uses and therefore sees what the client saved
// or cleared.
struct ApiFixture : ::testing::Test {
    BackendFixture server;
    StorageFixture store;
    // A fixed start time keeps results that depend on the date, such as a Retry-After date, the
    // same on every run.
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(
        QDateTime(QDate(2026, 12, 15), QTime(12, 0), Qt::UTC));
    std::shared_ptr<ApiClient> api = std::make_shared<ApiClient>(store.storage, clock, server.options());

    // Takes a token pair straight from the account table and stores it, without a login through
    // the client, so no such request shows up in the counts and loops over the log. Calling it
    // again replaces the stored pair with a new one.
    void signInDirectly() {
        server.seedAccount();
        const auto user = server.backend().accounts().checkPassword("demo@tarnvale.test", "correct horse battery");
        const auto tokens = server.backend().accounts().issueTokens(user->id);
        await(store.storage->saveTokens(QString::fromStdString(tokens.accessToken),
                                        QString::fromStdString(tokens.refreshToken)));
    }

    // Runs the task to its end and hands back its ApiException. Another exception type passes
    // through to the test. If the task succeeds, the failure is recorded and the returned status
    // -1 matches none of the expected codes.
    ApiException failureOf(QCoro::Task<Json> task) {
        TaskProbe<Json> probe(std::move(task));
        EXPECT_TRUE(probe.wait());
        try {
            probe.value();
        } catch (const ApiException &e) {
            return e;
        }
        ADD_FAILURE() << "expected an ApiException";
        return ApiException(-1, QString());
    }

    // Inside the fixture's tests this member is found before the using declaration of the same
    // name, so it forwards to that function.
    static void pumpUntil(const std::function<bool()> &ready) { tarnvale::testing::pumpUntil(ready); }
};

std::string authorizationOf(const devbackend::RecordedRequest &request) { return request.authorization; }

// The probe ended in an ApiException without an answer, with this message.
void expectTransportFailure(const TaskProbe<Json> &probe, const QString &message) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(probe.wait());
    try {
        probe.value();
        FAIL() << "no error";
    } catch (const ApiException &e) {
        // Status 0 stands for "no answer at all", which keeps transport failures apart from HTTP
        // codes.
        EXPECT_EQ(e.statusCode(), 0);
        EXPECT_EQ(e.message(), message);
    }
}

} // namespace

TEST_F(ApiFixture, TwoRequestsAnswered401AtOnceShareOneRefreshAndAreBothRepeated) {
    signInDirectly();
    const QString oldToken = *await(store.storage->getAccessToken());
    // Only the access tokens lapse. The refresh token stays valid, so the 401s that follow can be
    // repaired.
    server.backend().accounts().expireAccessTokens();

    // Both requests are started before either is waited for, so both are under way with the
    // expired token when the first 401 arrives.
    TaskProbe<Json> first(api->get(QStringLiteral("/me")));
    TaskProbe<Json> second(api->get(QStringLiteral("/me")));
    ASSERT_TRUE(first.wait() && second.wait());
    EXPECT_EQ(first.value()["email"], "demo@tarnvale.test");
    EXPECT_EQ(second.value()["email"], "demo@tarnvale.test");

    // A refresh token can be used once. A second refresh with the same one would be refused and
    // could end the session the first had just renewed.
    EXPECT_EQ(server.backend().requestCount("/auth/refresh"), 1);
    const QString newToken = *await(store.storage->getAccessToken());
    EXPECT_NE(newToken, oldToken);
    // Counts the repeats by their bearer token, which tells them apart from the two first tries
    // that carried the old one.
    int repeatedWithNewToken = 0;
    for (const auto &request : server.backend().requests()) {
        if (request.path == "/me" && authorizationOf(request) == "Bearer " + newToken.toStdString()) {
            ++repeatedWithNewToken;
        }
    }
    EXPECT_EQ(repeatedWithNewToken, 2);
}

// The app remembers its tokens; the background schedule check (another process) may refresh
// them meanwhile, which rotates the refresh token the app remembers out of validity.
TEST(ApiTokensOfAnotherProcess, ARefreshByAnotherProcessIsPickedUpNotTurnedIntoASignOut) {
    BackendFixture server;
    server.seedAccount();
    // Two layers: the client reads through the cache, while the test keeps hold of the keyring
    // below it. A write to the keyring is therefore not noticed by the cache, just like a write
    // from another process.
    auto keyring = std::make_shared<InMemorySecretStore>();
    StorageFixture store(std::make_shared<CachedSecretStore>(keyring));
    auto api = std::make_shared<ApiClient>(store.storage, std::make_shared<VirtualClock>(), server.options());
    const auto user = server.backend().accounts().checkPassword("demo@tarnvale.test", "correct horse battery");
    const auto tokens = server.backend().accounts().issueTokens(user->id);
    await(store.storage->saveTokens(QString::fromStdString(tokens.accessToken), QString::fromStdString(tokens.refreshToken)));
    await(api->get(QStringLiteral("/me"))); // both tokens now remembered

    // The other process: its own refresh, written straight to the keyring.
    server.backend().accounts().expireAccessTokens();
    // Rotating spends the refresh token that the client still remembers, so from here on only the
    // pair in the keyring is of use.
    const auto rotated = *server.backend().accounts().rotate(tokens.refreshToken);
    await(keyring->write(QStringLiteral("access_token"), QString::fromStdString(rotated.accessToken)));
    await(keyring->write(QStringLiteral("refresh_token"), QString::fromStdString(rotated.refreshToken)));

    // The remembered access token is refused with a 401. The client has to look at the keyring
    // again before it decides to refresh, since a refresh with its remembered token would fail.
    const Json me = await(api->get(QStringLiteral("/me")));
    EXPECT_EQ(me["email"], "demo@tarnvale.test");
    EXPECT_EQ(server.backend().requestCount("/auth/refresh"), 0) << "the other process's token was used as it is";
    EXPECT_EQ(await(store.storage->getAccessToken()), QString::fromStdString(rotated.accessToken));

    // Its token expires too: the refresh uses the refresh token it wrote, not the remembered one.
    server.backend().accounts().expireAccessTokens();
    // Spends the previous refresh token and also issues a new access token. Only the new refresh
    // token goes to the keyring, so the access token stored there remains the expired one.
    const auto again = *server.backend().accounts().rotate(rotated.refreshToken);
    await(keyring->write(QStringLiteral("refresh_token"), QString::fromStdString(again.refreshToken)));
    // Expires the access token that the rotation has just issued, so that a refresh is the only
    // way left to an answer.
    server.backend().accounts().expireAccessTokens();
    // Succeeds only with the latest refresh token, because both earlier ones have been spent.
    EXPECT_EQ(await(api->get(QStringLiteral("/me")))["email"], "demo@tarnvale.test");
    EXPECT_EQ(server.backend().requestCount("/auth/refresh"), 1);
    EXPECT_TRUE(await(store.storage->getRefreshToken()).has_value()) << "still signed in";
}

// Another process refreshed with the same single-use token while our refresh was on its way
// (it went on without the lock): the backend refuses ours, and the pair it stored is used, not
// cleared.
TEST(ApiTokensOfAnotherProcess, ARefusedRefreshKeepsThePairAnotherProcessStoredMeanwhile) {
    BackendFixture server;
    server.seedAccount();
    auto keyring = std::make_shared<InMemorySecretStore>();
    StorageFixture store(std::make_shared<CachedSecretStore>(keyring));
    auto api = std::make_shared<ApiClient>(store.storage, std::make_shared<VirtualClock>(), server.options());
    int signOuts = 0;
    // The signal tells the rest of the app that the session is over, so it must stay silent while
    // a usable pair exists.
    QObject::connect(api.get(), &ApiClient::signedOutByBackend, [&signOuts] { ++signOuts; });
    const auto user = server.backend().accounts().checkPassword("demo@tarnvale.test", "correct horse battery");
    const auto tokens = server.backend().accounts().issueTokens(user->id);
    await(store.storage->saveTokens(QString::fromStdString(tokens.accessToken),
                                    QString::fromStdString(tokens.refreshToken)));
    server.backend().accounts().expireAccessTokens();

    // Passing through means that the backend's own handler answers, but only after the release.
    // This opens a gap between the refresh being sent and being judged.
    server.backend().scriptNext("/auth/refresh", {.passThrough = true, .untilReleased = true});
    TaskProbe<Json> me(api->get(QStringLiteral("/me")));
    // The other process may act only after our refresh is on its way. Were it earlier, the client
    // could find the new pair first and never send the refresh.
    pumpUntil([&] { return server.backend().requestCount("/auth/refresh") == 1; });
    const std::optional<devbackend::TokenPair> theirs = server.backend().accounts().rotate(tokens.refreshToken);
    // Empty if the held refresh had already spent the token, in which case the race would not have
    // been set up.
    ASSERT_TRUE(theirs);
    const devbackend::TokenPair rotated = *theirs;
    await(keyring->write(QStringLiteral("access_token"), QString::fromStdString(rotated.accessToken)));
    await(keyring->write(QStringLiteral("refresh_token"), QString::fromStdString(rotated.refreshToken)));
    server.backend().releaseHeld(); // ours reaches the backend with a used token

    ASSERT_TRUE(me.wait());
    EXPECT_EQ(me.value()["email"], "demo@tarnvale.test");
    // The last request is the repeated one, and it carries the other process's access token.
    EXPECT_EQ(server.backend().requests().back().authorization, "Bearer " + rotated.accessToken);
    EXPECT_EQ(await(store.storage->getRefreshToken()), QString::fromStdString(rotated.refreshToken));
    EXPECT_EQ(signOuts, 0);
}

// How a refresh ends decides the tokens' fate: only an answer that refuses the refresh token
// clears them (and tells the sign-in holder); no answer, a 5xx or a 429 leave them for the
// next try and surface as their own error.
TEST_F(ApiFixture, OnlyARefusedRefreshClearsTheTokens) {
    int signOuts = 0;
    QObject::connect(api.get(), &ApiClient::signedOutByBackend, [&signOuts] { ++signOuts; });
    // The refresh answer is what the backend says to the refresh, while the status is what the
    // caller of "/me" gets to see.
    struct Row {
        const char *name;
        devbackend::Answer refresh;
        int status;
        bool cleared;
    };
    // A refused refresh reaches the caller as 401 whatever its own code was, so 400 and 403 both
    // turn into 401. A 200 without a refresh token counts as a refusal too, although it brought an
    // access token.
    const std::vector<Row> rows = {
        {"dropped connection", {.drop = true}, 0, false},
        {"503", {503, R"({"message":"maintenance"})"}, 503, false},
        {"500 without a body", {500, ""}, 500, false},
        {"429", {429, "", {{"Retry-After", "30"}}}, 429, false},
        {"400", {400, R"({"message":"malformed"})"}, 401, true},
        {"401", {401, R"({"message":"Refresh token is invalid or expired."})"}, 401, true},
        {"403", {403, R"({"message":"banned"})"}, 401, true},
        {"200 without a refresh token", {200, R"({"access_token":"only-one"})"}, 401, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs a fresh pair, since a row that clears the tokens leaves nothing for the
        // next one.
        signInDirectly();
        signOuts = 0;
        // Kept for comparison: where tokens are not cleared, the very same refresh token must
        // still be stored, not just any token.
        const std::optional<QString> refreshToken = await(store.storage->getRefreshToken());
        server.backend().accounts().expireAccessTokens();
        server.backend().scriptNext("/auth/refresh", row.refresh);
        const ApiException error = failureOf(api->get(QStringLiteral("/me")));
        EXPECT_EQ(error.statusCode(), row.status);
        EXPECT_EQ(await(store.storage->getRefreshToken()), row.cleared ? std::nullopt : refreshToken);
        EXPECT_EQ(await(store.storage->getAccessToken()).has_value(), !row.cleared);
        EXPECT_EQ(signOuts, row.cleared ? 1 : 0);
    }
    // Kept tokens work once the backend answers again.
    signInDirectly();
    server.backend().accounts().expireAccessTokens();
    // The script covers one answer only, so the first request fails with the 503 and the second
    // one's refresh reaches the real handler.
    server.backend().scriptNext("/auth/refresh", {503, ""});
    EXPECT_EQ(failureOf(api->get(QStringLiteral("/me"))).statusCode(), 503);
    EXPECT_EQ(await(api->get(QStringLiteral("/me")))["email"], "demo@tarnvale.test");
}

namespace {

// The file store a second process shares, noting when the client looks for its refresh lock.
class LockWatchedStore final : public PlatformSecretStore {
public:
    explicit LockWatchedStore(QString path) : m_file(std::move(path)) {}
    QCoro::Task<std::optional<QString>> read(QString key) override { return m_file.read(std::move(key)); }
    QCoro::Task<> write(QString key, QString value) override { return m_file.write(std::move(key), std::move(value)); }
    QCoro::Task<> remove(QString key) override { return m_file.remove(std::move(key)); }
    void forgetRemembered() override { m_file.forgetRemembered(); }
    [[nodiscard]] QString refreshLockPath() const override {
        ++lookups;
        return m_file.refreshLockPath();
    }
    // Mutable because the lookup is const. A test notes the value before a request and pumps until
    // it grows, which shows that the client has got as far as asking for the lock.
    mutable int lookups = 0;

private:
    FileSecretStore m_file;
};

} // namespace

// While another process holds the refresh lock (it is refreshing), the client waits for it on
// the clock instead of spending the same refresh token, then takes the pair that process
// stored. A holder that never lets go delays a refresh by a little over one receive time-out.
TEST(ApiRefreshLock, WaitsForTheHolderAndTakesItsPairButNotForever) {
    BackendFixture server;
    server.seedAccount();
    QTemporaryDir dir;
    const QString secrets = dir.filePath(QStringLiteral("credentials.json"));
    auto watched = std::make_shared<LockWatchedStore>(secrets);
    StorageFixture store(watched);
    auto clock = std::make_shared<VirtualClock>();
    auto api = std::make_shared<ApiClient>(store.storage, clock, server.options());
    // A second store object on the same file stands in for the other process, so the two share
    // nothing but the file and its lock.
    FileSecretStore otherProcess(secrets);
    const auto user = server.backend().accounts().checkPassword("demo@tarnvale.test", "correct horse battery");
    const auto tokens = server.backend().accounts().issueTokens(user->id);
    await(store.storage->saveTokens(QString::fromStdString(tokens.accessToken),
                                    QString::fromStdString(tokens.refreshToken)));
    // Moves the clock in steps of 50 ms instead of one jump, so that a wait which is set again
    // after every try can come due many times. An advance of 100 ms makes two steps.
    const auto advance = [&clock](Millis total) {
        for (Millis passed{0}; passed < total; passed += 50ms) {
            clock->advance(50ms);
        }
    };

    server.backend().accounts().expireAccessTokens();
    // Taken before the request starts, so the client finds the lock in use at its first try.
    std::unique_ptr<FileLock> held = FileLock::take(watched->refreshLockPath());
    ASSERT_TRUE(held);
    const int lookupsBefore = watched->lookups;
    TaskProbe<Json> waiting(api->get(QStringLiteral("/me")));
    pumpUntil([&] { return watched->lookups > lookupsBefore; });
    advance(10s);
    EXPECT_FALSE(waiting.done());
    EXPECT_EQ(server.backend().requestCount("/auth/refresh"), 0) << "refreshed while another process held the lock";
    // The holder refreshes and stores its pair, then lets go.
    const std::optional<devbackend::TokenPair> holders = server.backend().accounts().rotate(tokens.refreshToken);
    ASSERT_TRUE(holders) << "the client spent the refresh token while the lock was held";
    const devbackend::TokenPair rotated = *holders;
    await(otherProcess.write(QStringLiteral("access_token"), QString::fromStdString(rotated.accessToken)));
    await(otherProcess.write(QStringLiteral("refresh_token"), QString::fromStdString(rotated.refreshToken)));
    // Let go only after both tokens are written. A client that got the lock earlier could read the
    // spent refresh token.
    held.reset();
    // The client has to notice the free lock within these 100 ms.
    advance(100ms);
    ASSERT_TRUE(waiting.wait());
    EXPECT_EQ(waiting.value()["email"], "demo@tarnvale.test");
    EXPECT_EQ(server.backend().requestCount("/auth/refresh"), 0);
    EXPECT_EQ(server.backend().requests().back().authorization, "Bearer " + rotated.accessToken);

    // A holder that never lets go (stopped, say): after the receive time-out and a little more,
    // the client refreshes without the lock.
    server.backend().accounts().expireAccessTokens();
    held = FileLock::take(watched->refreshLockPath());
    ASSERT_TRUE(held);
    const int lookupsThen = watched->lookups;
    TaskProbe<Json> patient(api->get(QStringLiteral("/me")));
    pumpUntil([&] { return watched->lookups > lookupsThen; });
    // Together with the next step this brackets the limit: no refresh after 19.9 s of waiting, but
    // one by 20.1 s.
    advance(19900ms);
    EXPECT_EQ(server.backend().requestCount("/auth/refresh"), 0);
    advance(200ms);
    ASSERT_TRUE(patient.wait());
    EXPECT_EQ(patient.value()["email"], "demo@tarnvale.test");
    EXPECT_EQ(server.backend().requestCount("/auth/refresh"), 1);
    // Read through the other store object, so the new token is known to be in the shared file and
    // not merely remembered by the client.
    EXPECT_NE(await(otherProcess.read(QStringLiteral("refresh_token"))), QString::fromStdString(rotated.refreshToken));
}

TEST_F(ApiFixture, ARepeated401IsNotRefreshedAgainAndClearsBothTokens) {
    signInDirectly();
    // Scripted answers for a path are used up in order: the first goes to the original request,
    // the second to its repeat. The refresh in between is not scripted and succeeds.
    server.backend().scriptNext("/devices", {401, R"({"message":"Session revoked"})"});
    server.backend().scriptNext("/devices", {401, R"({"message":"Still revoked"})"});

    const ApiException error = failureOf(api->get(QStringLiteral("/devices")));
    EXPECT_EQ(error.statusCode(), 401);
    EXPECT_EQ(error.message(), QStringLiteral("Still revoked")) << "the repeated request's error replaces the first";
    EXPECT_EQ(server.backend().requestCount("/auth/refresh"), 1);
    EXPECT_EQ(server.backend().requestCount("/devices"), 2);
    // Even the pair that was just issued is dropped, because the backend refused a request that
    // carried it.
    EXPECT_EQ(await(store.storage->getAccessToken()), std::nullopt);
    EXPECT_EQ(await(store.storage->getRefreshToken()), std::nullopt);
}

TEST_F(ApiFixture, A401WithoutUsableRefreshTokenClearsTokens) {
    // The backend knows neither token, so "/me" is answered with 401 and the refresh that follows
    // is refused as well.
    await(store.storage->saveTokens(QStringLiteral("stale"), QStringLiteral("unknown-refresh")));
    const ApiException error = failureOf(api->get(QStringLiteral("/me")));
    EXPECT_EQ(error.statusCode(), 401);
    // With no new token there is nothing to repeat the request with, so it goes out once.
    EXPECT_EQ(server.backend().requestCount("/me"), 1);
    EXPECT_EQ(await(store.storage->getAccessToken()), std::nullopt);
}

TEST_F(ApiFixture, UnauthenticatedPathsAndTheRefreshPathNeverRefresh) {
    signInDirectly();
    // A valid pair is stored, so a refresh would be possible here. It is the path alone that keeps
    // the client from trying, and without that rule a 401 from the refresh path would set off
    // another refresh.
    for (const char *path : {"/auth/refresh", "/auth/login", "/auth/register"}) {
        server.backend().scriptNext(path, {401, R"({"message":"no"})"});
        const ApiException error = failureOf(api->post(QString::fromLatin1(path), json::OrderedJson::object()));
        EXPECT_EQ(error.statusCode(), 401) << path;
    }
    EXPECT_EQ(server.backend().requestCount("/auth/refresh"), 1) << "only the scripted call itself";
    EXPECT_NE(await(store.storage->getAccessToken()), std::nullopt) << "tokens stay";
    for (const auto &request : server.backend().requests()) {
        EXPECT_EQ(request.authorization, "") << request.path << " must go out without a token";
    }
}

TEST_F(ApiFixture, AnsweredFailuresMapToTheirMessages) {
    // An HTTP date in the C locale, so day and month names are English on any machine. It lies 120
    // s after the virtual clock's noon, at 12:02:00 GMT.
    const QString future = QLocale::c().toString(clock->now().addSecs(120), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
    struct Row {
        const char *name;
        devbackend::Answer answer;
        int status;
        QString message;
        // Empty means that there was no header, while 0 s means that one was there but the time is
        // zero or already past. Both lead to the same "Wait a moment" text.
        std::optional<Millis> retryAfter;
    };
    // The order of precedence: the texts for 429 and 405 beat the body, then "message" is tried,
    // then "error", then the generic line with the code. A null message counts as absent, whereas
    // the number 12 is shown as text.
    const std::vector<Row> rows = {
        {"429 seconds", {429, R"({"message":"slow down"})", {{"Retry-After", "90"}}}, 429,
         "Too many attempts. Wait 90 seconds and try again.", 90s},
        {"429 one second", {429, "", {{"Retry-After", "1"}}}, 429, "Too many attempts. Wait 1 seconds and try again.", 1s},
        {"429 zero", {429, "", {{"Retry-After", "0"}}}, 429, "Too many attempts. Wait a moment and try again.", 0s},
        {"429 no header", {429, "{}"}, 429, "Too many attempts. Wait a moment and try again.", std::nullopt},
        {"429 date in the past", {429, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}}, 429,
         "Too many attempts. Wait a moment and try again.", 0s},
        {"429 date ahead", {429, "", {{"Retry-After", future.toStdString()}}}, 429,
         "Too many attempts. Wait 120 seconds and try again.", 120s},
        {"405 beats a body message", {405, R"({"message":"nope"})"}, 405,
         "This server does not support that action yet. Rebuild or redeploy the backend and try again.", std::nullopt},
        {"message before error", {400, R"({"message":"Name is taken","error":"conflict"})"}, 400, "Name is taken",
         std::nullopt},
        {"error when message is null", {404, R"({"message":null,"error":"No such device"})"}, 404, "No such device",
         std::nullopt},
        {"message in text form", {422, R"({"message":12})"}, 422, "12", std::nullopt},
        {"list body", {500, R"(["a","b"])"}, 500, "Request failed with status code 500", std::nullopt},
        {"plain text body", {502, "Bad gateway"}, 502, "Request failed with status code 502", std::nullopt},
        {"retry-after kept on other codes", {503, R"({"error":"maintenance"})", {{"Retry-After", "30"}}}, 503,
         "maintenance", 30s},
    };
    for (const auto &row : rows) {
        server.backend().scriptNext("/probe", row.answer);
        const ApiException error = failureOf(api->get(QStringLiteral("/probe")));
        EXPECT_EQ(error.statusCode(), row.status) << row.name;
        EXPECT_EQ(error.message(), row.message) << row.name;
        EXPECT_EQ(error.retryAfter(), row.retryAfter) << row.name;
        EXPECT_EQ(error.toString(), QStringLiteral("ApiException(%1): %2").arg(row.status).arg(row.message)) << row.name;
    }
}

TEST_F(ApiFixture, TransportFailuresMapToTheirMessages) {
    // A dropped connection after the status line.
    server.backend().scriptNext("/probe", {.drop = true});
    ApiException dropped = failureOf(api->get(QStringLiteral("/probe")));
    EXPECT_EQ(dropped.statusCode(), 0);
    // Only the beginning is compared, because the reason that follows it comes from the network
    // layer.
    EXPECT_TRUE(dropped.message().startsWith(QStringLiteral("Unable to reach the VPN server at 127.0.0.1. ")))
        << dropped.message().toStdString();

    // Nothing listens on the port.
    QTcpServer probe;
    // Listening without a port number lets the system pick a free one. Closing it again leaves a
    // port that should refuse connections.
    probe.listen(QHostAddress::LocalHost);
    const quint16 closedPort = probe.serverPort();
    probe.close();
    auto options = server.options();
    options.baseUrl.setPort(closedPort);
    ApiClient unreachable(store.storage, clock, options);
    const ApiException refused = failureOf(unreachable.get(QStringLiteral("/me")));
    EXPECT_EQ(refused.statusCode(), 0);
    EXPECT_EQ(refused.message(), QStringLiteral("Unable to reach the VPN server at 127.0.0.1. Connection refused"));

    // A server whose certificate is not signed by a trusted CA: verification stays on.
    options = server.options();
    // Without the extra CA, the backend's certificate no longer leads to a trusted root, although
    // the server itself is up and answering.
    options.extraCaCertificates.clear();
    ApiClient untrusted(store.storage, clock, options);
    const ApiException tls = failureOf(untrusted.get(QStringLiteral("/me")));
    EXPECT_EQ(tls.statusCode(), 0);
    EXPECT_TRUE(tls.message().startsWith(QStringLiteral("Unable to reach the VPN server at 127.0.0.1."))) << tls.message().toStdString();
    // The handshake failed before any request was sent, so the backend recorded none.
    EXPECT_EQ(server.backend().requestCount("/me"), 0);
}

TEST_F(ApiFixture, ReceiveTimeout) {
    server.backend().scriptNext("/slow", {.delay = 60s});
    TaskProbe<Json> probe(api->get(QStringLiteral("/slow")));
    // Advancing the clock before the request has arrived would hit the connect or send limit
    // instead and give another message.
    pumpUntil([&] { return server.backend().requestCount("/slow") == 1; });
    // Pins the limit to the millisecond: still waiting at 14,999 ms, failed at 15,000 ms.
    clock->advance(14999ms);
    EXPECT_FALSE(probe.done());
    clock->advance(1ms);
    expectTransportFailure(probe, QStringLiteral("Timed out while waiting for a response from the VPN server at 127.0.0.1."));
}

TEST_F(ApiFixture, ConnectTimeout) {
    QTcpServer silent; // accepts TCP but never speaks TLS
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    auto options = server.options();
    options.baseUrl.setPort(silent.serverPort());
    ApiClient client(store.storage, clock, options);
    TaskProbe<Json> probe(client.get(QStringLiteral("/me")));
    // The TCP connection is up by now, yet the expected message speaks of connecting: the TLS
    // handshake belongs to the connect stage.
    pumpUntil([&] { return silent.hasPendingConnections(); });
    clock->advance(15s);
    expectTransportFailure(probe, QStringLiteral("Timed out while connecting to the VPN server at 127.0.0.1."));
}

TEST_F(ApiFixture, SendTimeout) {
    const auto &certs = DevCertificates::shared();
    // Uses the certificate that the client options already trust, so the handshake completes and
    // the request gets as far as sending.
    tarnvale::testing::StallingTlsServer stalling(certs.certPath.toStdString(), certs.keyPath.toStdString());
    auto options = server.options();
    options.baseUrl.setPort(stalling.port());
    ApiClient client(store.storage, clock, options);
    // 32 MiB is meant to be more than the socket buffers can take. A small body would count as
    // sent, and the client would report a receive time-out instead.
    const json::OrderedJson big = {{"blob", std::string(32 * 1024 * 1024, 'x')}};
    TaskProbe<Json> probe(client.put(QStringLiteral("/upload"), big));
    // The connect stage ends with the handshake, so time that passes from here on counts against
    // sending.
    pumpUntil([&] { return stalling.handshakeDone(); });
    clock->advance(15s);
    expectTransportFailure(probe, QStringLiteral("Timed out while sending data to the VPN server at 127.0.0.1."));
}

TEST_F(ApiFixture, DecodesAnswersAndConvertsThem) {
    signInDirectly();
    // The converter runs on the decoded body, and what it returns becomes the result of the typed
    // call.
    std::function<QString(const Json &)> email = [](const Json &body) { return json::requiredText(body, "email"); };
    EXPECT_EQ(await(api->get<QString>(QStringLiteral("/me"), Json::object(), email)), QStringLiteral("demo@tarnvale.test"));

    server.backend().scriptNext("/empty", {204, ""});
    // An empty body is not a parse error but becomes a JSON null.
    EXPECT_TRUE(await(api->remove(QStringLiteral("/empty"))).is_null());

    // A conversion error is not an ApiException and passes unchanged.
    std::function<int(const Json &)> broken = [](const Json &body) { return int(json::requiredInteger(body, "email")); };
    EXPECT_THROW(await(api->get<int>(QStringLiteral("/me"), Json::object(), broken)), json::FormatError);

    // Query parameters go out in text form, every reserved character escaped (a bare "+"
    // would be read as a space).
    server.backend().scriptNext("/search", {200, "[]"});
    // Parameters come out sorted by key, "limit" before "q" before "since", whatever order they
    // were written in here.
    await(api->get(QStringLiteral("/search"),
                   Json{{"q", "a b+c&d=e"}, {"limit", 5}, {"since", "2026-12-15T10:00:00+02:00"}}));
    // The decoded query shows that the values survive the trip, and the raw target below shows how
    // they were escaped, for example "+" as %2B and "&" as %26.
    EXPECT_EQ(server.backend().requests().back().query, "limit=5&q=a b+c&d=e&since=2026-12-15T10:00:00+02:00");
    EXPECT_EQ(server.backend().requests().back().target,
              "/search?limit=5&q=a%20b%2Bc%26d%3De&since=2026-12-15T10%3A00%3A00%2B02%3A00");
}

TEST_F(ApiFixture, CredentialsNeverFollowARedirectToAnotherOrigin) {
    signInDirectly();
    BackendFixture elsewhere; // same CA, another port: another origin
    const std::string target = elsewhere.backend().baseUrl();

    // An authenticated request: the bearer token must not reach the other server.
    server.backend().scriptNext("/me", {307, "", {{"Location", target + "/me"}}});
    // The redirect is not followed but handed back as a plain failure with its own status.
    const ApiException moved = failureOf(api->get(QStringLiteral("/me")));
    EXPECT_EQ(moved.statusCode(), 307);
    EXPECT_EQ(moved.message(), QStringLiteral("Request failed with status code 307"));

    // A refresh answered with a redirect: the refresh token must not be re-posted elsewhere.
    // The redirect says nothing about the token, so it stays.
    server.backend().scriptNext("/devices", {401, R"({"message":"expired"})"});
    server.backend().scriptNext("/auth/refresh", {307, "", {{"Location", target + "/auth/refresh"}}});
    const ApiException redirected = failureOf(api->get(QStringLiteral("/devices")));
    EXPECT_EQ(redirected.statusCode(), 307);
    // Checked after both cases, so it covers the bearer token of the first and the refresh token
    // of the second.
    EXPECT_TRUE(elsewhere.backend().requests().empty()) << "the other server heard from us";
    EXPECT_NE(await(store.storage->getRefreshToken()), std::nullopt);

    // A redirect within the same origin is still followed.
    signInDirectly();
    server.backend().scriptNext("/old-me", {308, "", {{"Location", server.backend().baseUrl() + "/me"}}});
    // "/me" needs a valid token, so getting the email shows that the credentials went along on the
    // redirect.
    EXPECT_EQ(await(api->get(QStringLiteral("/old-me")))["email"], "demo@tarnvale.test");
}

TEST_F(ApiFixture, DeeplyNestedAnswersAreFormatErrorsNotCrashes) {
    signInDirectly();
    // The brackets are balanced, so the text is valid JSON and nothing but its depth can make it
    // fail.
    const std::string deep = std::string(60000, '[') + std::string(60000, ']');
    server.backend().scriptNext("/me", {200, deep});
    EXPECT_THROW(await(api->get(QStringLiteral("/me"))), json::FormatError);

    const std::string deepError = R"({"message":)" + std::string(60000, '[') + std::string(60000, ']') + "}";
    server.backend().scriptNext("/me", {400, deepError});
    // For an error answer the status matters more than the body. A body that is too deep is
    // dropped, and the generic text takes its place.
    EXPECT_EQ(failureOf(api->get(QStringLiteral("/me"))).message(), QStringLiteral("Request failed with status code 400"));

    // Brackets inside strings do not count, and the limit itself is accepted.
    const std::string atLimit = std::string(json::maxDepth - 1, '[') + R"({"s":"[[[[{{{{"})" +
                                std::string(json::maxDepth - 1, ']');
    server.backend().scriptNext("/me", {200, atLimit});
    EXPECT_NO_THROW(await(api->get(QStringLiteral("/me"))));
}

TEST_F(ApiFixture, ReceiveTimeoutOnAKeptAliveConnection) {
    signInDirectly();
    await(api->get(QStringLiteral("/me"))); // leaves a connection open for the next request
    for (const char *verb : {"GET", "POST"}) {
        SCOPED_TRACE(verb);
        // Without this, the count of 1 left by the GET round would end the POST round's pump at
        // once, and the clock would advance before the request had arrived.
        server.backend().clearRecords();
        server.backend().scriptNext("/slow", {.delay = 60s});
        // The wait for an answer has to be timed both for a request without a body and for one
        // that sends a body first.
        TaskProbe<Json> probe(std::string_view(verb) == "GET"
                                  ? api->get(QStringLiteral("/slow"))
                                  : api->post(QStringLiteral("/slow"), json::OrderedJson{{"a", 1}}));
        pumpUntil([&] { return server.backend().requestCount("/slow") == 1; });
        clock->advance(15s);
        expectTransportFailure(probe,
                               QStringLiteral("Timed out while waiting for a response from the VPN server at 127.0.0.1."));
    }
}

TEST(RetryAfter, HttpDatesAreReadAsUtcWhateverTheLocalZone) {
    // The time zone belongs to the whole process, so it is put back at the end for the tests that
    // run later.
    const QByteArray savedZone = qgetenv("TZ");
    // New York's clocks skip 02:00-03:00 local time on this day.
    qputenv("TZ", "EST5EDT,M3.2.0,M11.1.0");
    // Makes the C library read the changed variable, and the call at the end does the same for the
    // restored one.
    tzset();
    // 02:00 in UTC, so 02:30 GMT is 30 minutes ahead. Read as local time, 02:30 would fall into
    // the skipped hour and give a wrong wait.
    const QDateTime now(QDate(2026, 3, 8), QTime(2, 0), QTimeZone::utc());
    // The first three rows write the same moment in the three date forms HTTP allows. A month or
    // day that does not exist gives no value, unlike a past date, which gives zero.
    const std::vector<std::pair<QByteArray, std::optional<Millis>>> rows = {
        {"Sun, 08 Mar 2026 02:30:00 GMT", 30min},
        {"Sunday, 08-Mar-26 02:30:00 GMT", 30min},
        {"Sun Mar  8 02:30:00 2026", 30min},
        {"Sun, 08 Mar 2026 12:00:00 GMT", 10h},
        {"Sun, 08 Foo 2026 12:00:00 GMT", std::nullopt},
        {"Sun, 31 Feb 2026 12:00:00 GMT", std::nullopt},
    };
    for (const auto &[header, expected] : rows) {
        EXPECT_EQ(parseRetryAfter(header, now), expected) << header.toStdString();
    }
    if (savedZone.isEmpty()) {
        qunsetenv("TZ");
    } else {
        qputenv("TZ", savedZone);
    }
    tzset();
}

TEST(ApiClientConstruction, RefusesAnythingButHttps) {
    StorageFixture store;
    ApiClientOptions options;
    options.baseUrl = QUrl(QStringLiteral("http://api.example.test"));
    try {
        // The address is checked in the constructor, so a client with a plain HTTP address never
        // exists and cannot send a token unencrypted.
        ApiClient client(store.storage, std::make_shared<VirtualClock>(), options);
        FAIL() << "constructed";
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(e.what(), "Release builds require an HTTPS VPN_API_URL.");
    }
}

TEST_F(ApiFixture, IdsAreSentAsOneEncodedPathSegment) {
    struct Row {
        QString id;
        std::string target;
    };
    // Each id has to stay a single path segment: "/" becomes %2F, "?" and "#" cannot start a query
    // or fragment, and "ü" is sent as its two UTF-8 bytes, %C3%BC.
    const std::vector<Row> rows = {
        {QStringLiteral("dev_123-abc"), "/devices/dev_123-abc/heartbeat"},
        {QStringLiteral("a/b"), "/devices/a%2Fb/heartbeat"},
        {QStringLiteral("x?admin=1#frag"), "/devices/x%3Fadmin%3D1%23frag/heartbeat"},
        {QStringLiteral("ü ö"), "/devices/%C3%BC%20%C3%B6/heartbeat"},
    };
    for (const auto &row : rows) {
        // The size and front checks below look at this row's request only.
        server.backend().clearRecords();
        server.backend().scriptNext("/devices/" + row.id.toStdString() + "/heartbeat", {200, "{}"});
        TaskProbe<Json> sent(api->post(apiPath(QStringLiteral("/devices/{}/heartbeat"), {row.id})));
        // The outcome of the call does not matter here, only the target that the backend recorded.
        sent.wait();
        ASSERT_EQ(server.backend().requests().size(), 1u);
        EXPECT_EQ(server.backend().requests().front().target, row.target) << row.id.toStdString();
    }
    // Placeholders are filled from left to right, one id for each.
    EXPECT_EQ(apiPath(QStringLiteral("/a/{}/b/{}"), {QStringLiteral("1"), QStringLiteral("2")}), QStringLiteral("/a/1/b/2"));
    // Escaping does not help with these: dots stay as they are and would be resolved as path
    // steps, and an empty id would turn "/devices/{}" into "/devices/". They are refused before a
    // request is made.
    for (const QString &unsafe : {QStringLiteral(".."), QStringLiteral("."), QString()}) {
        EXPECT_THROW(apiPath(QStringLiteral("/devices/{}"), {unsafe}), std::invalid_argument) << unsafe.toStdString();
    }
}
