/*
 * Drives the sign-in form's view model without any screen, over the fixture's registry and dev
 * backend. A test types through the setters, then either awaits signIn() or calls submit() and
 * lets settle() run the request out. Results are read in three places: the view model's own texts,
 * the requests the backend recorded and the notices gathered in posted. The outcome of an attempt
 * lives in the notifier the registry holds, not in the view model, so a second view model sees the
 * same failure.
 */
#include "features/auth/screens/login_view_model.h"
#include "screen_fixture.h"

using namespace tarnvale;
using namespace tarnvale::testing;

namespace {

using LoginScreen = ScreenFixture;

TEST_F(LoginScreen, FieldRules) {
    struct Row {
        const char *name;
        QString email;
        QString password;
        QString emailError;
        QString passwordError;
    };
    const Row rows[] = {
        {"six characters pass", "demo@tarnvale.test", "secret", "", ""},
        {"five are too few", "demo@tarnvale.test", "12345", "", "Password must be at least 6 characters"},
        {"both empty", "", "", "Email is required", "Password is required"},
        {"blank email", "  \t ", "secret", "Email is required", ""},
        {"no at sign", "demo.tarnvale.test", "secret", "Enter a valid email", ""},
        {"an at sign alone passes", "@", "secret", "", ""},
        {"surrounding spaces pass", "  demo@tarnvale.test  ", "secret", "", ""},
        {"spaces count in a password", "a@b", "      ", "", ""},
    };
    // One view model serves every row, so each validate() must also clear what the row before
    // left: "both empty" sets two messages, and "blank email" then expects the password message to
    // be gone.
    LoginViewModel vm(registry, &notices);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vm.setEmail(row.email);
        vm.setPassword(row.password);
        // The expected result follows from the row's two messages: true exactly when both are
        // empty.
        EXPECT_EQ(vm.validate(), row.emailError.isEmpty() && row.passwordError.isEmpty());
        EXPECT_EQ(vm.emailError(), row.emailError);
        EXPECT_EQ(vm.passwordError(), row.passwordError);
    }
}

TEST_F(LoginScreen, InvalidInputNeverReachesTheBackend) {
    LoginViewModel vm(registry, &notices);
    vm.setEmail(QStringLiteral("demo.tarnvale.test"));
    vm.setPassword(QStringLiteral("secret"));
    await(vm.signIn());
    EXPECT_EQ(vm.emailError(), QStringLiteral("Enter a valid email"));
    // A field error stays in the view model. The notifier is not asked to do anything, so its
    // state does not change either.
    EXPECT_TRUE(server.backend().requests().empty());
    EXPECT_TRUE(std::holds_alternative<AuthStateUnauthenticated>(auth().state()));
}

TEST_F(LoginScreen, SignsInWithTheEmailTrimmedAndThePasswordAsTyped) {
    server.seedAccount("demo@tarnvale.test", " spaced pass ");
    LoginViewModel vm(registry, &notices);
    vm.setEmail(QStringLiteral("  demo@tarnvale.test\t"));
    vm.setPassword(QStringLiteral(" spaced pass "));
    await(vm.signIn());
    // The whole body is compared as text, so the order of the keys counts too. The account was
    // seeded with the outer spaces in its password; trimming that field would make the sign-in
    // fail as well.
    EXPECT_EQ(bodiesTo("/auth/login"),
              std::vector<std::string>{R"({"email":"demo@tarnvale.test","password":" spaced pass "})"});
    EXPECT_TRUE(auth().isAuthenticated()) << vm.errorMessage().toStdString();
    EXPECT_FALSE(vm.loading());
    EXPECT_TRUE(vm.errorMessage().isEmpty());
    EXPECT_TRUE(posted.empty());
}

TEST_F(LoginScreen, PressingTwiceQuicklySendsOneRequest) {
    server.seedAccount();
    LoginViewModel vm(registry, &notices);
    vm.setEmail(QStringLiteral("demo@tarnvale.test"));
    vm.setPassword(QStringLiteral("correct horse battery"));
    vm.submit();
    // submit() returns with the request still running. Without that the second press below would
    // prove nothing.
    ASSERT_TRUE(vm.loading());
    EXPECT_EQ(vm.submitText(), QStringLiteral("Signing in..."));
    // The second press finds the request running and does nothing at all, not even validate.
    vm.setEmail(QString());
    vm.submit();
    EXPECT_TRUE(vm.emailError().isEmpty());
    settle();
    EXPECT_EQ(server.backend().requestCount("/auth/login"), 1);
    EXPECT_TRUE(auth().isAuthenticated());
    EXPECT_EQ(vm.submitText(), QStringLiteral("Sign In"));
}

TEST_F(LoginScreen, EachFailureShowsTheBannerAndOneErrorNotice) {
    server.seedAccount();
    LoginViewModel vm(registry, &notices);
    vm.setEmail(QStringLiteral("demo@tarnvale.test"));
    vm.setPassword(QStringLiteral("wrong password"));
    const QString message = QStringLiteral("Invalid email or password.");
    const PostedNotice notice{message, true, Notices::defaultDurationMs};

    await(vm.signIn());
    EXPECT_EQ(vm.errorMessage(), message);
    EXPECT_EQ(posted, std::vector<PostedNotice>{notice});

    // The banner goes while the next attempt runs; the same failure again is a new notice.
    vm.submit();
    EXPECT_TRUE(vm.loading());
    EXPECT_TRUE(vm.errorMessage().isEmpty());
    settle();
    EXPECT_EQ(vm.errorMessage(), message);
    EXPECT_EQ(posted, (std::vector<PostedNotice>{notice, notice}));

    // A screen opened on an existing error shows the banner but announces nothing.
    LoginViewModel reopened(registry, &notices);
    EXPECT_EQ(reopened.errorMessage(), message);
    EXPECT_EQ(posted.size(), 2U);

    // Both view models are alive here, so the count staying at 2 shows that neither posts a notice
    // for a success.
    vm.setPassword(QStringLiteral("correct horse battery"));
    await(vm.signIn());
    EXPECT_TRUE(vm.errorMessage().isEmpty());
    EXPECT_EQ(posted.size(), 2U);
}

TEST_F(LoginScreen, FollowsTheHolderWhenItsEntryIsRebuilt) {
    LoginViewModel vm(registry, &notices);
    // Holding the old notifier keeps its address in use, so the comparison below cannot mistake a
    // new object for it.
    const std::shared_ptr<AuthNotifier> before = registry.read(authProvider);
    // Dropping the storage entry also replaces the notifier built on it, while the view model
    // already exists.
    registry.invalidate(secureStorageProvider);
    ASSERT_NE(registry.read(authProvider), before);
    vm.setEmail(QStringLiteral("nobody@tarnvale.test"));
    vm.setPassword(QStringLiteral("whatever"));
    await(vm.signIn());
    EXPECT_EQ(vm.errorMessage(), QStringLiteral("Invalid email or password."));
    EXPECT_EQ(posted.size(), 1U);
}

} // namespace
