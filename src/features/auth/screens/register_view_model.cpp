/*
 * Checks the registration form and, when it passes, hands the entered values to the auth notifier.
 * The static rules return a message or an empty string; validate() stores their results, and
 * createAccount() goes on only when all of them are empty. Submitting runs in a fixed order:
 * running request, field rules, policy acceptance, notifier. Progress comes back through the
 * inherited auth state, not through a return value.
 */
#include "features/auth/screens/register_view_model.h"

#include "core/async/detached.h"
#include "core/logging/categories.h"
#include "features/auth/providers/auth_notifier.h"

#include <QRegularExpression>

namespace tarnvale {

RegisterViewModel::RegisterViewModel(QObject *parent) : AuthFormViewModel(parent) {}

RegisterViewModel::RegisterViewModel(state::Registry &registry, Notices *notices, QObject *parent)
    : AuthFormViewModel(registry, notices, parent) {}

// Measures the trimmed text, so " A " counts as one character and is refused; createAccount()
// sends the same trimmed form.
QString RegisterViewModel::validateDisplayName(const QString &displayName) {
    const QString trimmed = displayName.trimmed();
    if (trimmed.isEmpty()) {
        return QStringLiteral("Display name is required");
    }
    if (trimmed.size() < 2) {
        return QStringLiteral("Display name must be at least 2 characters");
    }
    return {};
}

QString RegisterViewModel::validateUsername(const QString &username) {
    // Anchored at both ends because hasMatch() would otherwise accept a valid run inside a bad
    // name; static so the pattern is built once.
    static const QRegularExpression allowed(QStringLiteral("^[a-zA-Z0-9_]+$"));
    const QString trimmed = username.trimmed();
    if (trimmed.isEmpty()) {
        return {}; // optional: the backend derives one from the email
    }
    if (trimmed.size() < 3) {
        return QStringLiteral("Username must be at least 3 characters");
    }
    if (!allowed.match(trimmed).hasMatch()) {
        return QStringLiteral("Only letters, numbers and underscores");
    }
    return {};
}

QString RegisterViewModel::validateReferralCode(const QString &referralCode) {
    static const QRegularExpression allowed(QStringLiteral("^[a-zA-Z0-9-]+$"));
    QString compact = referralCode.trimmed();
    if (compact.isEmpty()) {
        return {};
    }
    // Codes are often typed in groups; spaces do not count, but they are sent as typed.
    compact.remove(QLatin1Char(' '));
    // Length is taken without the spaces: "AB 12" counts 4 and fails, "ABC 123" counts 6 and
    // passes. Dashes do count.
    if (compact.size() < 6) {
        return QStringLiteral("Referral code is too short");
    }
    if (!allowed.match(compact).hasMatch()) {
        return QStringLiteral("Only letters, numbers and dashes");
    }
    return {};
}

QString RegisterViewModel::validateConfirmPassword(const QString &password, const QString &confirm) {
    if (confirm.isEmpty()) {
        return QStringLiteral("Please confirm your password");
    }
    // Compared exactly, without trimming, since the password is also sent untrimmed.
    if (confirm != password) {
        return QStringLiteral("Passwords do not match");
    }
    return {};
}

void RegisterViewModel::setField(QString &field, const QString &value) {
    if (field == value) {
        return;
    }
    field = value;
    emit fieldsChanged();
}

void RegisterViewModel::setAcceptedPolicy(bool accepted) {
    if (accepted == m_acceptedPolicy) {
        return;
    }
    m_acceptedPolicy = accepted;
    emit acceptedPolicyChanged();
}

QString RegisterViewModel::submitText() const {
    return loading() ? QStringLiteral("Creating account...") : QStringLiteral("Create Account");
}

bool RegisterViewModel::validate() {
    // All six rules run before the results are joined; calling them inside the && chain would stop
    // at the first failure and leave old messages on the later fields.
    m_displayNameError = validateDisplayName(m_displayName);
    m_usernameError = validateUsername(m_username);
    m_referralCodeError = validateReferralCode(m_referralCode);
    m_emailError = validateEmail(m_email);
    m_passwordError = validatePassword(m_password, minPasswordLength);
    m_confirmPasswordError = validateConfirmPassword(m_password, m_confirmPassword);
    emit fieldErrorsChanged();
    return m_displayNameError.isEmpty() && m_usernameError.isEmpty() && m_referralCodeError.isEmpty() &&
           m_emailError.isEmpty() && m_passwordError.isEmpty() && m_confirmPasswordError.isEmpty();
}

void RegisterViewModel::togglePasswordVisibility() {
    m_obscurePassword = !m_obscurePassword;
    emit obscureChanged();
}

void RegisterViewModel::toggleConfirmVisibility() {
    m_obscureConfirm = !m_obscureConfirm;
    emit obscureChanged();
}

// The coroutine runs up to its first suspension at once, so field errors are already set when this
// returns.
void RegisterViewModel::submit() { runDetached(createAccount(), lcAuth(), "registration"); }

QCoro::Task<> RegisterViewModel::createAccount() {
    if (loading()) {
        co_return;
    }
    if (!validate()) {
        co_return;
    }
    // Checked after the fields, so their messages appear even while the policy is still
    // unaccepted.
    if (!m_acceptedPolicy) {
        // Without a sink the notice is dropped, but registration still stops.
        if (Notices *sink = notices()) {
            sink->show(policyNotAcceptedNotice, false, policyNoticeMs);
        }
        co_return;
    }
    // The local shared_ptr keeps the notifier alive across the co_await below.
    const std::shared_ptr<AuthNotifier> notifier = auth();
    if (!notifier) {
        co_return;
    }
    // Values are copied out of the members, so edits during the request do not alter what is sent.
    QString email = m_email.trimmed();
    QString password = m_password;
    QString displayName = m_displayName.trimmed();
    std::optional<QString> referralCode = trimmedOrNone(m_referralCode);
    std::optional<QString> username = trimmedOrNone(m_username);
    // The holder reports failures through its state, which this form follows.
    co_await notifier->registerAccount(std::move(email), std::move(password), std::move(displayName), m_acceptedPolicy,
                                       std::move(referralCode), std::move(username));
}

} // namespace tarnvale
