/*
 * Mirrors the sign-in state of the shared AuthNotifier into a form and holds the field rules.
 * Construction goes through attach(), which stores the registry, listens for a rebuilt provider
 * entry and takes over the current state. After that follow() runs on rebuilds and on the
 * notifier's state changes, copying the state into m_state, from which loading and the error text
 * are read.
 */
#include "features/auth/screens/auth_form_view_model.h"

#include "core/logging/categories.h"
#include "core/ui/app_scope.h"
#include "core/storage/secure_storage_provider.h"
#include "features/auth/providers/auth_notifier.h"

namespace tarnvale {

// Tests trimmed text, so spaces alone count as missing. Beyond that it looks for an at sign and no
// more: "abc" is refused, "a@b" passes.
QString AuthFormViewModel::validateEmail(const QString &email) {
    const QString trimmed = email.trimmed();
    if (trimmed.isEmpty()) {
        return QStringLiteral("Email is required");
    }
    if (!trimmed.contains(QLatin1Char('@'))) {
        return QStringLiteral("Enter a valid email");
    }
    return {};
}

QString AuthFormViewModel::validatePassword(const QString &password, int minLength) {
    if (password.isEmpty()) {
        return QStringLiteral("Password is required");
    }
    if (password.size() < minLength) {
        return QStringLiteral("Password must be at least %1 characters").arg(minLength);
    }
    return {};
}

QString AuthFormViewModel::visibilityIcon(bool obscured) {
    return obscured ? QStringLiteral("visibility") : QStringLiteral("visibility_off");
}

AuthFormViewModel::AuthFormViewModel(QObject *parent) : QObject(parent) {
    AppScope *context = AppScope::current();
    if (!context) {
        qCWarning(lcAuth) << "auth form created without an app context";
        return;
    }
    attach(&context->registry(), context->notices());
}

AuthFormViewModel::AuthFormViewModel(state::Registry &registry, Notices *notices, QObject *parent)
    : QObject(parent) {
    attach(&registry, notices);
}

void AuthFormViewModel::attach(state::Registry *registry, Notices *notices) {
    m_registry = registry;
    m_notices = notices;
    // If listening or the first read throws, the form is still constructed and stays in its
    // default signed-out state.
    try {
        // A rebuilt entry brings a new holder: follow it from then on.
        m_rebuilt = registry->listen(authProvider, [this] { follow(false); });
        follow(false);
    } catch (const std::exception &e) {
        qCWarning(lcAuth) << "sign-in state unavailable:" << e.what();
    }
}

std::shared_ptr<AuthNotifier> AuthFormViewModel::auth() const {
    return m_registry ? m_registry->read(authProvider) : nullptr;
}

std::shared_ptr<SecureStorage> AuthFormViewModel::storage() const {
    return m_registry ? m_registry->read(secureStorageProvider) : nullptr;
}

QString AuthFormViewModel::errorMessage() const {
    const auto *error = std::get_if<AuthStateError>(&m_state);
    return error ? error->message : QString();
}

void AuthFormViewModel::follow(bool announce) {
    const std::shared_ptr<AuthNotifier> current = auth();
    // m_followed clears itself when its notifier is destroyed. Dropping the old connection first
    // keeps a replaced notifier that is still alive from driving this form; on the first call
    // there is nothing to disconnect.
    if (current.get() != m_followed.data()) {
        disconnect(m_followConnection);
        m_followed = current.get();
        if (current) {
            m_followConnection = connect(current.get(), &AuthNotifier::stateChanged, this, [this] { follow(true); });
        }
    }
    const AuthState next = current ? current->state() : AuthState{AuthStateUnauthenticated{}};
    // Equal states end here without signal or notice. Two failed sign-ins with the same text still
    // give two notices, since the loading state comes between them.
    if (next == m_state) {
        return;
    }
    m_state = next;
    emit authStateChanged();
    // The banner shows the error while it lasts; the notice marks the moment it arrives.
    if (const auto *error = std::get_if<AuthStateError>(&m_state); error && announce && m_notices) {
        m_notices->show(error->message, true);
    }
}

std::optional<QString> trimmedOrNone(const QString &text) {
    QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    return trimmed;
}

} // namespace tarnvale
