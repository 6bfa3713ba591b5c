/*
 * Holds what is typed into the sign-in form and runs its submit: signIn() stops if a sign-in is in
 * progress or a field fails, then hands the values to the shared AuthNotifier. The result comes
 * back through the state the base class follows, not through the task. The tutorial check runs
 * apart from that and ends in a signal.
 */
#include "features/auth/screens/login_view_model.h"

#include "core/async/detached.h"
#include "core/logging/categories.h"
#include "features/auth/providers/auth_notifier.h"
#include "features/auth/screens/onboarding_tutorial.h"

namespace tarnvale {

LoginViewModel::LoginViewModel(QObject *parent) : AuthFormViewModel(parent) {}

LoginViewModel::LoginViewModel(state::Registry &registry, Notices *notices, QObject *parent)
    : AuthFormViewModel(registry, notices, parent) {}

void LoginViewModel::setEmail(const QString &email) {
    if (email == m_email) {
        return;
    }
    m_email = email;
    emit emailChanged();
}

void LoginViewModel::setPassword(const QString &password) {
    if (password == m_password) {
        return;
    }
    m_password = password;
    emit passwordChanged();
}

QString LoginViewModel::submitText() const {
    return loading() ? QStringLiteral("Signing in...") : QStringLiteral("Sign In");
}

bool LoginViewModel::validate() {
    // Both rules run before the result is formed, so both messages can appear at once and a
    // passing field loses its old one. Five characters fail the password minimum of 6.
    m_emailError = validateEmail(m_email);
    m_passwordError = validatePassword(m_password, minPasswordLength);
    emit fieldErrorsChanged();
    return m_emailError.isEmpty() && m_passwordError.isEmpty();
}

void LoginViewModel::togglePasswordVisibility() {
    m_obscurePassword = !m_obscurePassword;
    emit obscurePasswordChanged();
}

void LoginViewModel::submit() { runDetached(signIn(), lcAuth(), "sign-in"); }

QCoro::Task<> LoginViewModel::signIn() {
    if (loading()) {
        co_return;
    }
    if (!validate()) {
        co_return;
    }
    // The local pointer keeps the notifier alive until login() ends, and no member is touched
    // after the wait, so the form may be destroyed meanwhile.
    const std::shared_ptr<AuthNotifier> notifier = auth();
    if (!notifier) {
        co_return;
    }
    QString email = m_email.trimmed();
    QString password = m_password;
    // The holder reports failures through its state, which this form follows.
    co_await notifier->login(std::move(email), std::move(password));
}

void LoginViewModel::checkOnboarding() { runOnboardingCheck(); }

QCoro::Task<> LoginViewModel::runOnboardingCheck() {
    // The screen may be gone when the flag arrives, so this guard is tested before the signal is
    // emitted.
    QPointer self(this);
    bool show = false;
    try {
        const std::shared_ptr<SecureStorage> store = storage();
        if (!store) {
            co_return;
        }
        show = co_await OnboardingTutorial::shouldShow(store);
    } catch (const std::exception &e) {
        // Not shown this time; the flag is asked again on the next visit.
        qCWarning(lcAuth) << "onboarding flag unreadable:" << e.what();
        co_return;
    }
    if (self && show) {
        emit self->onboardingRequested();
    }
}

} // namespace tarnvale
