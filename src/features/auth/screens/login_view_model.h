#pragma once

#include "features/auth/screens/auth_form_view_model.h"

#include <qcoro/qcorotask.h>

namespace tarnvale {

// The sign-in form: its two fields, their rules, the submit with its progress, and whether the
// first-run tutorial should open over the screen.
class LoginViewModel : public AuthFormViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
    Q_PROPERTY(QString emailError READ emailError NOTIFY fieldErrorsChanged)
    Q_PROPERTY(QString passwordError READ passwordError NOTIFY fieldErrorsChanged)
    Q_PROPERTY(bool obscurePassword READ obscurePassword NOTIFY obscurePasswordChanged)
    Q_PROPERTY(QString passwordToggleIcon READ passwordToggleIcon NOTIFY obscurePasswordChanged)
    Q_PROPERTY(QString submitText READ submitText NOTIFY authStateChanged)
public:
    static constexpr int minPasswordLength = 6;

    explicit LoginViewModel(QObject *parent = nullptr);
    LoginViewModel(state::Registry &registry, Notices *notices, QObject *parent = nullptr);

    [[nodiscard]] QString email() const { return m_email; }
    void setEmail(const QString &email);
    [[nodiscard]] QString password() const { return m_password; }
    void setPassword(const QString &password);
    [[nodiscard]] QString emailError() const { return m_emailError; }
    [[nodiscard]] QString passwordError() const { return m_passwordError; }
    [[nodiscard]] bool obscurePassword() const { return m_obscurePassword; }
    [[nodiscard]] QString passwordToggleIcon() const { return visibilityIcon(m_obscurePassword); }
    [[nodiscard]] QString submitText() const;

    // Runs the rules and shows their messages; true when every field passes.
    bool validate();

    Q_INVOKABLE void togglePasswordVisibility();
    // Fire-and-forget form of signIn().
    Q_INVOKABLE void submit();
    // Emits onboardingRequested() when the tutorial has not been seen yet.
    Q_INVOKABLE void checkOnboarding();

    // Does nothing while a sign-in runs; otherwise validates and signs in with the email
    // trimmed and the password as typed.
    QCoro::Task<> signIn();

signals:
    void emailChanged();
    void passwordChanged();
    void fieldErrorsChanged();
    void obscurePasswordChanged();
    void onboardingRequested();

private:
    QCoro::Task<> runOnboardingCheck();

    QString m_email;
    QString m_password;
    QString m_emailError;
    QString m_passwordError;
    bool m_obscurePassword = true;
};

} // namespace tarnvale
