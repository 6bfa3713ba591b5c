/*
 * Tests the registration form's view model: its field rules, the exact body it sends, the policy
 * tick and how a failure is shown. A Form holds what the user typed and is poured into the view
 * model by fill(); errorsOf() turns the six message getters into a map that is compared whole.
 * Validation comes first, then the policy tick, then the request, and the tests check that each
 * stage stops the ones after it.
 */
#include "features/auth/screens/register_view_model.h"
#include "screen_fixture.h"

#include <functional>
#include <map>

using namespace tarnvale;
using namespace tarnvale::testing;

namespace {

using RegisterScreen = ScreenFixture;

// Keys of the expected-error maps. The policy tick has no entry, since a missing tick is reported
// by a notice and not beside a field.
enum class Field { DisplayName, Username, Referral, Email, Password, Confirm };

// The defaults make a valid form with both optional fields blank, so a test changes only what it
// is about.
struct Form {
    QString displayName = QStringLiteral("Ann Lee");
    QString username;
    QString referral;
    QString email = QStringLiteral("ann@tarnvale.test");
    QString password = QStringLiteral("password");
    QString confirm = QStringLiteral("password");

    // Sets all six text fields, so nothing typed for an earlier row survives. The policy tick is
    // left alone and has to be set separately.
    void fill(RegisterViewModel &vm) const {
        vm.setDisplayName(displayName);
        vm.setUsername(username);
        vm.setReferralCode(referral);
        vm.setEmail(email);
        vm.setPassword(password);
        vm.setConfirmPassword(confirm);
    }
};

// Fields without a message are left out, so a valid form gives an empty map, and comparing maps
// also catches a message on a field that should have none.
std::map<Field, QString> errorsOf(const RegisterViewModel &vm) {
    std::map<Field, QString> errors;
    const std::pair<Field, QString> all[] = {
        {Field::DisplayName, vm.displayNameError()}, {Field::Username, vm.usernameError()},
        {Field::Referral, vm.referralCodeError()},   {Field::Email, vm.emailError()},
        {Field::Password, vm.passwordError()},       {Field::Confirm, vm.confirmPasswordError()},
    };
    for (const auto &[field, message] : all) {
        if (!message.isEmpty()) {
            errors[field] = message;
        }
    }
    return errors;
}

TEST_F(RegisterScreen, FieldRulesInTheirOrder) {
    struct Row {
        const char *name;
        std::function<void(Form &)> change;
        std::map<Field, QString> errors;
    };
    // Lengths are judged without the spaces that do not count: " ab " is a two-letter username,
    // "ab cd ef" a referral of six characters that passes, and "ab c d e" one of five that fails.
    // Where a value is both too short and badly spelled, as "a-" and "a_b" are, the length is
    // reported. Passwords are compared as typed, so a trailing space is a mismatch, and an emptied
    // password also puts a mismatch on the confirmation that is still filled in.
    const Row rows[] = {
        {"a valid form", [](Form &) {}, {}},
        {"display name empty", [](Form &f) { f.displayName = QStringLiteral("   "); },
         {{Field::DisplayName, QStringLiteral("Display name is required")}}},
        {"display name one letter once trimmed", [](Form &f) { f.displayName = QStringLiteral(" A "); },
         {{Field::DisplayName, QStringLiteral("Display name must be at least 2 characters")}}},
        {"blank username is fine", [](Form &f) { f.username = QStringLiteral("   "); }, {}},
        {"two-letter username", [](Form &f) { f.username = QStringLiteral(" ab "); },
         {{Field::Username, QStringLiteral("Username must be at least 3 characters")}}},
        {"short username reports length first", [](Form &f) { f.username = QStringLiteral("a-"); },
         {{Field::Username, QStringLiteral("Username must be at least 3 characters")}}},
        {"username with inner spaces", [](Form &f) { f.username = QStringLiteral("ann lee"); },
         {{Field::Username, QStringLiteral("Only letters, numbers and underscores")}}},
        {"username with a dash", [](Form &f) { f.username = QStringLiteral("ann-lee"); },
         {{Field::Username, QStringLiteral("Only letters, numbers and underscores")}}},
        {"username of letters, digits, underscore", [](Form &f) { f.username = QStringLiteral("Ann_Lee_2"); }, {}},
        {"blank referral is fine", [](Form &f) { f.referral = QStringLiteral("  "); }, {}},
        {"referral in spaced pairs", [](Form &f) { f.referral = QStringLiteral("ab cd ef"); }, {}},
        {"referral with a dash", [](Form &f) { f.referral = QStringLiteral("AB-12cd"); }, {}},
        {"referral with an underscore", [](Form &f) { f.referral = QStringLiteral("AB_12cd"); },
         {{Field::Referral, QStringLiteral("Only letters, numbers and dashes")}}},
        {"five-character referral", [](Form &f) { f.referral = QStringLiteral("AB12c"); },
         {{Field::Referral, QStringLiteral("Referral code is too short")}}},
        {"spaces do not make a referral long enough", [](Form &f) { f.referral = QStringLiteral("ab c d e"); },
         {{Field::Referral, QStringLiteral("Referral code is too short")}}},
        {"short referral reports length first", [](Form &f) { f.referral = QStringLiteral("a_b"); },
         {{Field::Referral, QStringLiteral("Referral code is too short")}}},
        {"email empty", [](Form &f) { f.email = QStringLiteral(" "); },
         {{Field::Email, QStringLiteral("Email is required")}}},
        {"email without an at sign", [](Form &f) { f.email = QStringLiteral("ann.tarnvale.test"); },
         {{Field::Email, QStringLiteral("Enter a valid email")}}},
        {"email with surrounding spaces", [](Form &f) { f.email = QStringLiteral("  ann@tarnvale.test "); }, {}},
        {"eight-character password",
         [](Form &f) { f.password = f.confirm = QStringLiteral("12345678"); }, {}},
        {"seven-character password",
         [](Form &f) { f.password = f.confirm = QStringLiteral("1234567"); },
         {{Field::Password, QStringLiteral("Password must be at least 8 characters")}}},
        {"password empty", [](Form &f) { f.password = QString(); },
         {{Field::Password, QStringLiteral("Password is required")},
          {Field::Confirm, QStringLiteral("Passwords do not match")}}},
        {"confirmation empty", [](Form &f) { f.confirm = QString(); },
         {{Field::Confirm, QStringLiteral("Please confirm your password")}}},
        {"confirmation with a trailing space", [](Form &f) { f.confirm = QStringLiteral("password "); },
         {{Field::Confirm, QStringLiteral("Passwords do not match")}}},
    };
    // Shared by all rows, so validate() must also remove messages that no longer apply.
    RegisterViewModel vm(registry, &notices);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Form form;
        row.change(form);
        form.fill(vm);
        EXPECT_EQ(vm.validate(), row.errors.empty());
        EXPECT_EQ(errorsOf(vm), row.errors);
    }
}

TEST_F(RegisterScreen, SendsTrimmedValuesAndLeavesBlankOptionalsOut) {
    struct Row {
        Form form;
        std::string body;
    };
    // Outer spaces are put on every value to show which ones are trimmed. The password keeps its
    // own, and the referral keeps its inner spaces on the way out although validation does not
    // count them.
    Form full;
    full.displayName = QStringLiteral("  Ann Lee ");
    full.username = QStringLiteral(" ann_lee ");
    full.referral = QStringLiteral(" ab cd ef ");
    full.email = QStringLiteral(" ann@tarnvale.test ");
    full.password = full.confirm = QStringLiteral(" pass word ");
    Form bare;
    bare.email = QStringLiteral("bea@tarnvale.test");
    // An optional field of nothing but spaces counts as absent: its key is left out of the body,
    // not sent as an empty string.
    bare.username = QStringLiteral("   ");
    bare.referral = QStringLiteral(" ");
    // Bodies are compared as text, which fixes the order of the keys, with the optional ones last.
    const Row rows[] = {
        {full, R"({"email":"ann@tarnvale.test","password":" pass word ","display_name":"Ann Lee",)"
               R"("accepted_policy":true,"policy_version":"2026-04-27","username":"ann_lee","referral_code":"ab cd ef"})"},
        {bare, R"({"email":"bea@tarnvale.test","password":"password","display_name":"Ann Lee",)"
               R"("accepted_policy":true,"policy_version":"2026-04-27"})"},
    };
    for (const Row &row : rows) {
        // Without this the second row would find the first row's body in the list as well.
        server.backend().clearRecords();
        RegisterViewModel vm(registry, &notices);
        row.form.fill(vm);
        vm.setAcceptedPolicy(true);
        await(vm.createAccount());
        EXPECT_EQ(bodiesTo("/auth/register"), std::vector<std::string>{row.body});
        EXPECT_TRUE(auth().isAuthenticated()) << vm.errorMessage().toStdString();
        // Signs out so that the next row starts without a session; otherwise its isAuthenticated()
        // check could pass on this one.
        await(auth().logout());
    }
    EXPECT_TRUE(posted.empty());
}

TEST_F(RegisterScreen, WithoutThePolicyTickNothingIsSent) {
    RegisterViewModel vm(registry, &notices);
    Form().fill(vm);
    await(vm.createAccount());
    // The notice is a plain one, not an error, and the notifier stays signed out: a missing tick
    // is not a failed registration.
    EXPECT_EQ(posted, (std::vector<PostedNotice>{
                          {QStringLiteral("Accept the VPN service policy before creating an account."), false, 4000}}));
    EXPECT_TRUE(server.backend().requests().empty());
    EXPECT_TRUE(std::holds_alternative<AuthStateUnauthenticated>(auth().state()));

    // An invalid form stops at its field messages, before the policy.
    posted.clear();
    // The tick is still missing, so both reasons to stop apply now, and only the email's message
    // may appear.
    vm.setEmail(QString());
    await(vm.createAccount());
    EXPECT_EQ(vm.emailError(), QStringLiteral("Email is required"));
    EXPECT_TRUE(posted.empty());
}

TEST_F(RegisterScreen, ProgressAndFailure) {
    // Takes the address in advance, so a form that is valid in itself reaches the backend and is
    // refused there.
    server.seedAccount("ann@tarnvale.test");
    RegisterViewModel vm(registry, &notices);
    Form().fill(vm);
    vm.setAcceptedPolicy(true);
    EXPECT_EQ(vm.submitText(), QStringLiteral("Create Account"));
    vm.submit();
    EXPECT_TRUE(vm.loading());
    EXPECT_EQ(vm.submitText(), QStringLiteral("Creating account..."));
    // Pressed again while the first request runs; the count of 1 below shows that it is ignored.
    vm.submit();
    settle();
    EXPECT_EQ(server.backend().requestCount("/auth/register"), 1);
    EXPECT_EQ(vm.errorMessage(), QStringLiteral("An account with this email already exists."));
    // The notice carries the same text as the banner, and the ignored press adds no second one.
    EXPECT_EQ(posted, (std::vector<PostedNotice>{{vm.errorMessage(), true, Notices::defaultDurationMs}}));
    // The form keeps what was typed.
    EXPECT_EQ(vm.email(), QStringLiteral("ann@tarnvale.test"));
    EXPECT_TRUE(vm.acceptedPolicy());
}

TEST_F(RegisterScreen, EachEyeButtonTogglesOnlyItsOwnField) {
    RegisterViewModel vm(registry, &notices);
    // Both fields start hidden. The icon shows what a press would do next: "visibility" on a
    // hidden field, "visibility_off" on one that is shown.
    vm.toggleConfirmVisibility();
    EXPECT_TRUE(vm.obscurePassword());
    EXPECT_FALSE(vm.obscureConfirm());
    EXPECT_EQ(vm.confirmToggleIcon(), QStringLiteral("visibility_off"));
    EXPECT_EQ(vm.passwordToggleIcon(), QStringLiteral("visibility"));
}

} // namespace
