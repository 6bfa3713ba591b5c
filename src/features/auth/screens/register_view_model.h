/*
 * Holds the state of the registration form and exposes it to QML as properties. Input arrives
 * through the setters, which store and announce it; errors are written only by validate(), so they
 * describe the last validation and not the current text. Request progress is not kept here but
 * comes from the base class. One signal serves a whole group of properties, so a change to one
 * text field makes QML read the bound properties of that group again.
 */
#pragma once

#include "features/auth/screens/auth_form_view_model.h"

#include <qcoro/qcorotask.h>

namespace tarnvale {

// The registration form: six fields and their rules, the policy acceptance, and the submit
// with its progress.
class RegisterViewModel : public AuthFormViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString displayName READ displayName WRITE setDisplayName NOTIFY fieldsChanged)
    Q_PROPERTY(QString username READ username WRITE setUsername NOTIFY fieldsChanged)
    Q_PROPERTY(QString referralCode READ referralCode WRITE setReferralCode NOTIFY fieldsChanged)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY fieldsChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY fieldsChanged)
    Q_PROPERTY(QString confirmPassword READ confirmPassword WRITE setConfirmPassword NOTIFY fieldsChanged)
    Q_PROPERTY(bool acceptedPolicy READ acceptedPolicy WRITE setAcceptedPolicy NOTIFY acceptedPolicyChanged)
    Q_PROPERTY(QString displayNameError READ displayNameError NOTIFY fieldErrorsChanged)
    Q_PROPERTY(QString usernameError READ usernameError NOTIFY fieldErrorsChanged)
    Q_PROPERTY(QString referralCodeError READ referralCodeError NOTIFY fieldErrorsChanged)
    Q_PROPERTY(QString emailError READ emailError NOTIFY fieldErrorsChanged)
    Q_PROPERTY(QString passwordError READ passwordError NOTIFY fieldErrorsChanged)
    Q_PROPERTY(QString confirmPasswordError READ confirmPasswordError NOTIFY fieldErrorsChanged)
    Q_PROPERTY(bool obscurePassword READ obscurePassword NOTIFY obscureChanged)
    Q_PROPERTY(bool obscureConfirm READ obscureConfirm NOTIFY obscureChanged)
    Q_PROPERTY(QString passwordToggleIcon READ passwordToggleIcon NOTIFY obscureChanged)
    Q_PROPERTY(QString confirmToggleIcon READ confirmToggleIcon NOTIFY obscureChanged)
    Q_PROPERTY(QString submitText READ submitText NOTIFY authStateChanged)
public:
    static constexpr int minPasswordLength = 8;
    // Inline so that the header can define this non-constexpr text once for the whole program.
    static inline const QString policyNotAcceptedNotice =
        QStringLiteral("Accept the VPN service policy before creating an account.");
    static constexpr int policyNoticeMs = 4000;

    // QML needs a constructor that works without arguments to create the type as an element.
    explicit RegisterViewModel(QObject *parent = nullptr);
    RegisterViewModel(state::Registry &registry, Notices *notices, QObject *parent = nullptr);

    // Field rules; an empty text means valid.
    static QString validateDisplayName(const QString &displayName);
    // Optional field: blank passes; otherwise at least 3 characters after trimming, from ASCII
    // letters, digits and underscore, so "ab" and "a-b" both fail.
    static QString validateUsername(const QString &username);
    // Optional too: blank passes; otherwise at least 6 characters not counting spaces, from ASCII
    // letters, digits and dash.
    static QString validateReferralCode(const QString &referralCode);
    // An empty confirmation is refused before the comparison, so two blank fields do not count as
    // a match.
    static QString validateConfirmPassword(const QString &password, const QString &confirm);

    [[nodiscard]] QString displayName() const { return m_displayName; }
    // Stores the text as typed; trimming is left to the rules and to createAccount(), so the input
    // is not rewritten while the user types.
    void setDisplayName(const QString &value) { setField(m_displayName, value); }
    [[nodiscard]] QString username() const { return m_username; }
    void setUsername(const QString &value) { setField(m_username, value); }
    [[nodiscard]] QString referralCode() const { return m_referralCode; }
    void setReferralCode(const QString &value) { setField(m_referralCode, value); }
    [[nodiscard]] QString email() const { return m_email; }
    void setEmail(const QString &value) { setField(m_email, value); }
    [[nodiscard]] QString password() const { return m_password; }
    void setPassword(const QString &value) { setField(m_password, value); }
    [[nodiscard]] QString confirmPassword() const { return m_confirmPassword; }
    void setConfirmPassword(const QString &value) { setField(m_confirmPassword, value); }
    [[nodiscard]] bool acceptedPolicy() const { return m_acceptedPolicy; }
    void setAcceptedPolicy(bool accepted);

    [[nodiscard]] QString displayNameError() const { return m_displayNameError; }
    [[nodiscard]] QString usernameError() const { return m_usernameError; }
    [[nodiscard]] QString referralCodeError() const { return m_referralCodeError; }
    [[nodiscard]] QString emailError() const { return m_emailError; }
    [[nodiscard]] QString passwordError() const { return m_passwordError; }
    [[nodiscard]] QString confirmPasswordError() const { return m_confirmPasswordError; }

    [[nodiscard]] bool obscurePassword() const { return m_obscurePassword; }
    [[nodiscard]] bool obscureConfirm() const { return m_obscureConfirm; }
    [[nodiscard]] QString passwordToggleIcon() const { return visibilityIcon(m_obscurePassword); }
    [[nodiscard]] QString confirmToggleIcon() const { return visibilityIcon(m_obscureConfirm); }
    // Depends on loading() of the base class, so authStateChanged has to announce it and not a
    // signal declared here.
    [[nodiscard]] QString submitText() const;

    // Runs the rules and shows their messages; true when every field passes.
    bool validate();

    Q_INVOKABLE void togglePasswordVisibility();
    Q_INVOKABLE void toggleConfirmVisibility();
    // Fire-and-forget form of createAccount().
    Q_INVOKABLE void submit();

    // Does nothing while a request runs; validates, insists on the policy, then registers.
    QCoro::Task<> createAccount();

signals:
    void fieldsChanged();
    void acceptedPolicyChanged();
    void fieldErrorsChanged();
    void obscureChanged();

private:
    // Writes through the reference to one of the six text members. An equal value returns without
    // a signal, which stops a two-way binding from echoing.
    void setField(QString &field, const QString &value);

    QString m_displayName;
    QString m_username;
    QString m_referralCode;
    QString m_email;
    QString m_password;
    QString m_confirmPassword;
    // createAccount() sends nothing while this is false, so acceptance has to be set first.
    bool m_acceptedPolicy = false;
    // The six messages are written together by validate() before fieldErrorsChanged, so its
    // listeners do not see a half-updated set.
    QString m_displayNameError;
    QString m_usernameError;
    QString m_referralCodeError;
    QString m_emailError;
    QString m_passwordError;
    QString m_confirmPasswordError;
    // The two flags are independent but share obscureChanged, and each toggle icon is derived from
    // its own flag.
    bool m_obscurePassword = true;
    bool m_obscureConfirm = true;
};

} // namespace tarnvale
