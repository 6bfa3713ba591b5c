/*
 * Tests the notifier that owns the sign-in state, wired through the registry to the dev backend, a
 * secret store and a virtual clock. Tokens travel from a backend answer into the storage and from
 * there into later requests, so most tests check the state, the stored tokens and the recorded
 * requests together. Time limits are tested by advancing the clock, after waiting until the
 * request has reached the backend. TaskProbe holds an operation that must stay unfinished while
 * the test acts; await is for those that can run to their end.
 */
#include "core/api/api_client_provider.h"
#include "core/async/clock_provider.h"
#include "core/storage/secure_storage_provider.h"
#include "features/auth/providers/auth_notifier.h"
#include "core/async/shared_result.h"
#include "core/state/sign_out_hooks.h"
#include "support/auth_scope.h"

#include <QLoggingCategory>

#include <gtest/gtest.h>

using namespace tarnvale;
using namespace std::chrono_literals;
using tarnvale::testing::await;
using tarnvale::testing::BackendFixture;
using tarnvale::testing::StorageFixture;
using tarnvale::testing::TaskProbe;
using Json = json::Json;

namespace {


// The real registry wiring, with the dev backend, an in-memory secret store and a virtual clock.
struct AuthFixture : ::testing::Test, tarnvale::testing::AuthScope {
    // The secret store is chosen at construction, because the scope is built around it. The
    // fixtures below differ only in the store they pass.
    explicit AuthFixture(std::shared_ptr<PlatformSecretStore> secrets = std::make_shared<InMemorySecretStore>())
        : AuthScope(std::move(secrets)) {}

    template<typename S>
    bool is() {
        return std::holds_alternative<S>(auth().state());
    }
    // Outside the error state this returns a marker text, so a comparison with an expected message
    // fails readably.
    QString errorText() {
        auto *error = std::get_if<AuthStateError>(&auth().state());
        return error ? error->message : QStringLiteral("<not an error state>");
    }
    // The qualified name is needed: a plain pumpUntil here would find this member and call itself.
    void pumpUntil(const std::function<bool()> &ready) { tarnvale::testing::pumpUntil(ready); }
};

struct UnconfiguredAuthFixture : AuthFixture {
    // The false makes a store that is not configured. Using it throws SecretStoreNotConfigured, as
    // a test below shows.
    UnconfiguredAuthFixture() : AuthFixture(std::make_shared<InMemorySecretStore>(false)) {}
};

// A keyring that answers the first read late (as a locked one does), with what it held when asked.
class SlowFirstReadStore final : public PlatformSecretStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override {
        // The value is fetched before the wait, so the late answer describes the store as it was
        // when asked, even if a token has been written since.
        std::optional<QString> value = co_await inner.read(key);
        if (!m_delayed) {
            // Set before the wait, so that reads arriving while the first one hangs pass straight
            // through. The sign-in in the test needs that.
            m_delayed = true;
            co_await gate;
        }
        co_return value;
    }
    QCoro::Task<> write(QString key, QString value) override { return inner.write(key, value); }
    QCoro::Task<> remove(QString key) override { return inner.remove(key); }
    // Opened by the test with setValue(); until then the first read stays suspended.
    SharedResult<void> gate;
    InMemorySecretStore inner;

private:
    bool m_delayed = false;
};

struct SlowKeyringAuthFixture : AuthFixture {
    SlowKeyringAuthFixture() : AuthFixture(std::make_shared<SlowFirstReadStore>()) {}
    // The cast holds because the constructor above puts exactly this type into the scope.
    SlowFirstReadStore &keyring() { return static_cast<SlowFirstReadStore &>(*store.secrets); }
};

} // namespace

TEST_F(AuthFixture, CheckAuthWithoutTokenStaysSignedOutWithoutAnyRequest) {
    await(auth().checkAuth());
    EXPECT_TRUE(is<AuthStateUnauthenticated>());
    // An empty token is treated like a missing one: signed out, and no request is spent on it.
    await(store.secrets->write(storage_keys::accessToken, QString()));
    await(auth().checkAuth());
    EXPECT_TRUE(is<AuthStateUnauthenticated>());
    EXPECT_TRUE(server.backend().requests().empty());
}

TEST_F(AuthFixture, LoginStoresTokensAndCheckAuthRestoresTheSession) {
    std::vector<std::string> seen;
    // Index 1 is the place of the loading state in the variant, so reordering its alternatives
    // would change what this records.
    QObject::connect(&auth(), &AuthNotifier::stateChanged, [&] { seen.push_back(auth().state().index() == 1 ? "loading" : "other"); });
    await(auth().login(email, password));
    ASSERT_TRUE(is<AuthStateAuthenticated>()) << errorText().toStdString();
    EXPECT_EQ(std::get<AuthStateAuthenticated>(auth().state()).user.email, email);
    EXPECT_EQ(seen.front(), "loading");
    // The last request is the login itself, so a sign-in takes the user from that answer and asks
    // for nothing more.
    EXPECT_EQ(server.backend().requests().back().body, R"({"email":"demo@tarnvale.test","password":"correct horse battery"})");
    EXPECT_NE(await(store.storage->getAccessToken()), std::nullopt);
    EXPECT_NE(await(store.storage->getRefreshToken()), std::nullopt);

    // A fresh start with the stored tokens.
    state::Registry restarted;
    // Storage, clock and backend are shared, but the notifier is new, so the session can only come
    // back through the stored tokens.
    restarted.overrideValue(secureStorageProvider, store.storage);
    restarted.overrideValue(clockProvider, std::static_pointer_cast<Clock>(clock));
    restarted.overrideValue(apiClientOptionsProvider, std::make_shared<ApiClientOptions>(server.options()));
    await(restarted.read(authProvider)->checkAuth());
    EXPECT_TRUE(std::holds_alternative<AuthStateAuthenticated>(restarted.read(authProvider)->state()));
}

TEST_F(AuthFixture, CheckAuthOutcomes) {
    // A rejected session whose refresh also fails: signed out, tokens gone.
    await(store.storage->saveTokens(QStringLiteral("bad"), QStringLiteral("bad-refresh")));
    await(auth().checkAuth());
    EXPECT_TRUE(is<AuthStateUnauthenticated>());
    EXPECT_EQ(await(store.storage->getAccessToken()), std::nullopt);

    // Any other backend failure shows its message.
    await(store.storage->saveTokens(QStringLiteral("t"), std::nullopt));
    // Unlike the refused tokens above, an unavailable backend says nothing about the session, so
    // the state becomes an error with the body's message.
    server.backend().scriptNext("/me", {503, R"({"message":"Maintenance until noon"})"});
    await(auth().checkAuth());
    EXPECT_EQ(errorText(), QStringLiteral("Maintenance until noon"));

    // A malformed user is an error too, in its text form.
    server.backend().scriptNext("/me", {200, R"({"id":7})"});
    await(auth().checkAuth());
    EXPECT_TRUE(errorText().contains(QStringLiteral("\"id\""))) << errorText().toStdString();
}

TEST_F(AuthFixture, SlowSessionCheckSignsOutLocallyButKeepsTheTokens) {
    await(store.storage->saveTokens(QStringLiteral("t"), QStringLiteral("r")));
    // The answer is held back for 120 s, well past the limit under test, so the limit decides the
    // outcome.
    server.backend().scriptNext("/me", {200, R"({"id":"late"})", {}, 120s});
    TaskProbe<void> check(auth().checkAuth());
    // The clock may move only once the request is out; advancing it earlier could pass before the
    // limit has begun to count.
    pumpUntil([&] { return server.backend().requestCount("/me") == 1; });
    EXPECT_TRUE(is<AuthStateLoading>());
    // Finds the limit to the millisecond: 19999 ms leaves the check running, and 1 ms more makes
    // 20 s and ends it.
    clock->advance(19999ms);
    EXPECT_FALSE(check.done());
    clock->advance(1ms);
    ASSERT_TRUE(check.wait());
    EXPECT_TRUE(is<AuthStateUnauthenticated>());
    // A slow answer is not a refusal, so the tokens stay and a later check can still restore the
    // session.
    EXPECT_EQ(await(store.storage->getAccessToken()), QStringLiteral("t"));
}

TEST_F(AuthFixture, CheckAuthLeavesTheStateAloneWhenTheTokenCannotBeRead) {
    StorageFixture broken(std::make_shared<InMemorySecretStore>(false));
    // Built by hand to combine the registry's working API client with a storage whose secret store
    // fails.
    AuthNotifier notifier(registry.read(apiClientProvider), broken.storage, clock);
    // The failure reaches the caller as an exception instead of becoming an error state.
    EXPECT_THROW(await(notifier.checkAuth()), SecretStoreNotConfigured);
    EXPECT_TRUE(std::holds_alternative<AuthStateUnauthenticated>(notifier.state()));
}

TEST_F(SlowKeyringAuthFixture, TheStartUpCheckDoesNotUndoASignInThatBeganMeanwhile) {
    TaskProbe<void> check(auth().checkAuth()); // waits on the keyring, which holds no token yet
    // Runs to its end while the check is still suspended, as only the first read of the store is
    // held back.
    signIn();
    ASSERT_TRUE(is<AuthStateAuthenticated>());
    // Lets the check go on with "no token", which taken by itself would mean signed out.
    keyring().gate.setValue({});
    ASSERT_TRUE(check.wait());
    EXPECT_TRUE(is<AuthStateAuthenticated>()) << "the late answer of the check is dropped";
    EXPECT_EQ(server.backend().requestCount("/auth/login"), 1);
}

TEST_F(AuthFixture, FailedSignInShowsTheBackendMessageAndTimeOutsTheirOwn) {
    await(auth().login(email, QStringLiteral("wrong password")));
    EXPECT_EQ(errorText(), QStringLiteral("Invalid email or password."));
    // A refused password is no sign of an expired token, so it must not set off a refresh.
    EXPECT_EQ(server.backend().requestCount("/auth/refresh"), 0);

    server.backend().scriptNext("/auth/login", {200, "{}", {}, 120s});
    TaskProbe<void> login(auth().login(QStringLiteral("a@b.c"), QStringLiteral("pw")));
    // Two, because the wrong password above was the first request to this path.
    pumpUntil([&] { return server.backend().requestCount("/auth/login") == 2; });
    // A second sign-in while one runs is ignored.
    await(auth().login(QStringLiteral("a@b.c"), QStringLiteral("pw")));
    EXPECT_EQ(server.backend().requestCount("/auth/login"), 2);
    clock->advance(14s);
    server.backend().scriptNext("/auth/register", {200, "{}", {}, 120s});
    // 14 s and 11 s together bring the clock to 25 s, and by then the sign-in has given up.
    clock->advance(11s);
    ASSERT_TRUE(login.wait());
    EXPECT_EQ(errorText(), QStringLiteral("Login took too long. Check your connection and try again."));

    // Started straight after the timed-out login, so it also shows that a time-out ends the
    // running operation and does not block the next.
    TaskProbe<void> registration(auth().registerAccount(QStringLiteral("n@b.c"), QStringLiteral("password1"),
                                                        QStringLiteral("N"), true, std::nullopt, std::nullopt));
    pumpUntil([&] { return server.backend().requestCount("/auth/register") == 1; });
    clock->advance(14s);
    clock->advance(11s);
    ASSERT_TRUE(registration.wait());
    EXPECT_EQ(errorText(), QStringLiteral("Registration took too long. Check your connection and try again."));
}

TEST_F(AuthFixture, RegistrationSendsItsKeysInOrderAndSignsIn) {
    struct Row {
        std::optional<QString> username;
        std::optional<QString> referral;
        std::string body;
    };
    // The %1 stands for the row's number. It is filled in twice, in the address that is sent and
    // in the body that is expected, and the two must agree.
    const std::string head = R"({"email":"new%1@tarnvale.test","password":"password123","display_name":"New","accepted_policy":true,"policy_version":"2026-04-27")";
    // A missing optional and an empty one give the same body, without the key.
    const std::vector<Row> rows = {
        {std::nullopt, std::nullopt, head + "}"},
        {QString(), QString(), head + "}"},
        {QStringLiteral("newbie"), QStringLiteral("FRIEND 1"), head + R"(,"username":"newbie","referral_code":"FRIEND 1"})"},
    };
    int n = 0;
    for (const auto &row : rows) {
        ++n;
        // Ends the session of the row before, so that the check for a signed-in state speaks for
        // this registration. It also runs before the first row, when nobody is signed in.
        await(auth().logout());
        // Each row needs a new address, because the backend refuses one that already has an
        // account.
        const QString mail = QStringLiteral("new%1@tarnvale.test").arg(n);
        // The call takes the referral before the username, while the body carries them the other
        // way round. Both are optional strings, so swapping them would still compile.
        await(auth().registerAccount(mail, QStringLiteral("password123"), QStringLiteral("New"), true, row.referral,
                                     row.username));
        ASSERT_TRUE(is<AuthStateAuthenticated>()) << errorText().toStdString();
        std::string expected = row.body;
        expected.replace(expected.find("%1"), 2, std::to_string(n));
        EXPECT_EQ(server.backend().requests().back().body, expected);
    }
}

TEST_F(AuthFixture, AuthResponseShapes) {
    struct Row {
        const char *body;
        QString token;
        std::optional<QString> refresh;
    };
    // The user may come under "data" or "user", the access token as "token" or "access_token", and
    // the refresh token in either spelling. An answer with a user but no token still signs in.
    const std::vector<Row> rows = {
        {R"({"data":{"id":"u1"},"token":"t1","refresh_token":"r1"})", "t1", "r1"},
        {R"({"user":{"id":"u1"},"access_token":"t2","refreshToken":"r2"})", "t2", "r2"},
        {R"({"user":{"id":"u1"}})", "", std::nullopt},
    };
    for (const auto &row : rows) {
        server.backend().scriptNext("/auth/login", {200, row.body});
        await(auth().login(QStringLiteral("x@y.z"), QStringLiteral("pw")));
        EXPECT_TRUE(is<AuthStateAuthenticated>()) << row.body << " " << errorText().toStdString();
        EXPECT_EQ(store.memory().values().value(storage_keys::accessToken), row.token) << row.body;
        // The store is shared by the rows, so the last one also shows that a sign-in without a
        // refresh token removes the one stored before it.
        EXPECT_EQ(store.memory().values().contains(storage_keys::refreshToken), row.refresh.has_value()) << row.body;
    }
    // A token without a user is not enough: the result is an error that names the missing key.
    server.backend().scriptNext("/auth/login", {200, R"({"token":"t"})"});
    await(auth().login(QStringLiteral("x@y.z"), QStringLiteral("pw")));
    EXPECT_TRUE(errorText().contains(QStringLiteral("\"user\""))) << errorText().toStdString();

    // Camel-case keys are accepted when reading, but toJson() writes the underscore form. A
    // missing status becomes "active", and the other absent fields are written as null.
    const UserResponse camel = UserResponse::fromJson(Json::parse(R"({"id":"u","displayName":"Cam","avatarUrl":"a.png"})"));
    EXPECT_EQ(camel.displayName, QStringLiteral("Cam"));
    EXPECT_EQ(camel.avatarUrl, QStringLiteral("a.png"));
    EXPECT_EQ(camel.status, QStringLiteral("active"));
    EXPECT_EQ(camel.toJson().dump(),
              R"({"id":"u","display_name":"Cam","username":null,"email":null,"avatar_url":"a.png","status":"active","role":null})");
}

TEST_F(UnconfiguredAuthFixture, AcceptedSignInStillFailsWithoutProtectedStorage) {
    await(auth().login(email, password));
    // The request count shows that the backend accepted the sign-in. The failure comes afterwards,
    // when the tokens are to be stored, and the session is not kept without them.
    EXPECT_EQ(server.backend().requestCount("/auth/login"), 1);
    EXPECT_EQ(errorText(), QStringLiteral("Protected secret storage is not configured."));
}

TEST_F(AuthFixture, LogoutClearsTokensEvenWithTheBackendDown) {
    await(auth().login(email, password));
    ASSERT_TRUE(is<AuthStateAuthenticated>());
    // Stopped while signed in, so the logout request cannot succeed and the tokens have to be
    // cleared regardless of it.
    server.backend().stop();
    await(auth().logout());
    EXPECT_TRUE(is<AuthStateUnauthenticated>());
    EXPECT_EQ(await(store.storage->getAccessToken()), std::nullopt);
    EXPECT_EQ(await(store.storage->getRefreshToken()), std::nullopt);
}

// Tokens the backend refuses for good end the sign-in, whichever request finds out (a node or a
// tray app would otherwise fail every request and keep serving): what runs under the account
// ends first, then the state says signed out, once.
TEST_F(AuthFixture, TokensTheBackendRefusesForGoodAreASignOut) {
    await(auth().login(email, password));
    ASSERT_TRUE(is<AuthStateAuthenticated>());
    int hooks = 0;
    bool signedInDuringHook = false;
    QObject participant;
    registry.read(signOutHooksProvider)->add(&participant, [&]() -> QCoro::Task<> {
        ++hooks;
        // Records whether the account still counts as signed in while the hook runs, which a
        // participant may rely on for its last work.
        signedInDuringHook = auth().isAuthenticated();
        // What a participant does on its way out fails now, and starts no second sign-out.
        EXPECT_THROW(await(registry.read(apiClientProvider)->get(QStringLiteral("/billing"))), ApiException);
        co_return;
    });
    int changes = 0;
    // Connected after the sign-in, so only the changes made by the sign-out are counted.
    QObject::connect(&auth(), &AuthNotifier::stateChanged, [&] { ++changes; });
    const std::optional<QString> token = await(store.storage->getAccessToken());
    ASSERT_TRUE(token);
    // The client still holds both tokens and learns of this only from its next request.
    server.backend().accounts().revokeSessionOf(token->toStdString());

    try {
        // The request is made on the API client directly, not through the notifier, to show that
        // the sign-out does not depend on who asked.
        await(registry.read(apiClientProvider)->get(QStringLiteral("/devices")));
        ADD_FAILURE() << "a revoked session answered";
    } catch (const ApiException &e) {
        EXPECT_EQ(e.statusCode(), 401);
    }
    // The caller gets its 401 first; the sign-out may still be running then, so its end is waited
    // for.
    pumpUntil([&] { return is<AuthStateUnauthenticated>(); });
    ASSERT_TRUE(is<AuthStateUnauthenticated>());
    EXPECT_EQ(hooks, 1);
    EXPECT_TRUE(signedInDuringHook);
    // One change means the state goes straight to signed out, with no loading state in between.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(await(store.storage->getRefreshToken()), std::nullopt);
    EXPECT_EQ(server.backend().requestCount("/auth/logout"), 0) << "nothing left to sign out on the backend";

    // Signing in again works as ever.
    await(auth().login(email, password));
    EXPECT_TRUE(is<AuthStateAuthenticated>());
}

TEST_F(AuthFixture, NoTokenOrPasswordEverReachesTheLog) {
    // Static because a Qt message handler is a plain function pointer, so the lambda cannot
    // capture a local. It outlives the test, hence the clear().
    static QStringList captured;
    captured.clear();
    // Switches on debug output for all categories, so that lines which are normally silent are
    // searched too.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
    // The previous handler is kept and put back before the checks, so their own output is not
    // captured.
    const auto previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &context, const QString &message) {
        captured << QString::fromLatin1(context.category ? context.category : "") + QStringLiteral(": ") + message;
    });

    await(auth().login(email, password));
    const QString access = *await(store.storage->getAccessToken());
    const QString refresh = *await(store.storage->getRefreshToken());
    // Forces the next check to refresh, which brings a renewed access token into play as one more
    // secret to look for.
    server.backend().accounts().expireAccessTokens();
    await(auth().checkAuth()); // refreshes
    const QString renewed = *await(store.storage->getAccessToken());
    // Covers a refused sign-in; the stopped backend and the logout after it add the connection
    // failure.
    await(auth().login(email, QStringLiteral("a wrong password")));
    server.backend().stop();
    await(auth().logout());

    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QString());
    // With nothing captured the search below would pass without having examined a single line.
    EXPECT_FALSE(captured.isEmpty()) << "the flow logs something (for example the connection error)";
    for (const QString &secret : {access, refresh, renewed, password, QStringLiteral("a wrong password")}) {
        for (const QString &line : captured) {
            EXPECT_FALSE(line.contains(secret)) << line.toStdString();
        }
    }
}
