#pragma once

#include "core/ui/notices.h"
#include "core/state/registry.h"
#include "features/auth/providers/auth_state.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace tarnvale {

class AuthNotifier;
class SecureStorage;

// What the sign-in and registration forms share: the auth state they watch (progress, the
// inline error and the error notice on every change to an error) and the email and password
// rules.
class AuthFormViewModel : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(bool loading READ loading NOTIFY authStateChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY authStateChanged)
public:
    // Both field rules give an empty text for a valid value.
    static QString validateEmail(const QString &email);
    static QString validatePassword(const QString &password, int minLength);
    // Names the eye button's icon: open while the text is hidden, crossed while shown.
    static QString visibilityIcon(bool obscured);

    [[nodiscard]] bool loading() const { return std::holds_alternative<AuthStateLoading>(m_state); }
    [[nodiscard]] QString errorMessage() const;

signals:
    void authStateChanged();

protected:
    // The scope of the app (AppScope::current()), as QML creates view models.
    explicit AuthFormViewModel(QObject *parent);
    AuthFormViewModel(state::Registry &registry, Notices *notices, QObject *parent);

    // Read at the moment of use: the entry may have been rebuilt since. Null without a scope.
    [[nodiscard]] std::shared_ptr<AuthNotifier> auth() const;
    [[nodiscard]] std::shared_ptr<SecureStorage> storage() const;
    [[nodiscard]] Notices *notices() const { return m_notices; }

private:
    void attach(state::Registry *registry, Notices *notices);
    void follow(bool announce);

    QPointer<state::Registry> m_registry;
    QPointer<Notices> m_notices;
    QPointer<AuthNotifier> m_followed;
    QMetaObject::Connection m_followConnection;
    state::Subscription m_rebuilt;
    AuthState m_state = AuthStateUnauthenticated{};
};

// Trimmed text, or none when nothing is left: how optional fields are sent.
std::optional<QString> trimmedOrNone(const QString &text);

} // namespace tarnvale
