#pragma once

#include "core/api/api_client.h"
#include "core/async/clock.h"
#include "core/state/registry.h"
#include "core/state/sign_out_hooks.h"
#include "core/storage/secure_storage.h"
#include "features/auth/providers/auth_state.h"

#include <QObject>

#include <memory>

namespace tarnvale {

// The user's sign-in: restores a session at start, signs in, registers and signs out.
class AuthNotifier : public QObject {
    Q_OBJECT
public:
    static constexpr Millis checkTimeLimit{20000};
    static constexpr Millis signInTimeLimit{25000};

    AuthNotifier(std::shared_ptr<ApiClient> api, std::shared_ptr<SecureStorage> storage, std::shared_ptr<Clock> clock,
                 std::shared_ptr<SignOutHooks> signOutHooks = nullptr);

    [[nodiscard]] const AuthState &state() const { return m_state; }
    [[nodiscard]] bool isLoading() const { return std::holds_alternative<AuthStateLoading>(m_state); }
    [[nodiscard]] bool isAuthenticated() const { return std::holds_alternative<AuthStateAuthenticated>(m_state); }

    // Started once at start-up; a failure to read the stored token propagates.
    QCoro::Task<> checkAuth();
    QCoro::Task<> login(QString email, QString password);
    QCoro::Task<> registerAccount(QString email, QString password, QString displayName, bool acceptedPolicy,
                                  std::optional<QString> referralCode, std::optional<QString> username);
    QCoro::Task<> logout();

signals:
    void stateChanged();

private:
    QCoro::Task<> signIn(QString path, json::OrderedJson body, QString timeoutMessage);
    // The backend refused the tokens for good: what runs under the account ends, then the state
    // says signed out.
    QCoro::Task<> endRefusedSession();
    void setState(AuthState state);

    std::shared_ptr<ApiClient> m_api;
    std::shared_ptr<SecureStorage> m_storage;
    std::shared_ptr<Clock> m_clock;
    std::shared_ptr<SignOutHooks> m_signOutHooks;
    AuthState m_state = AuthStateUnauthenticated{};
    // Bumped by every sign-in, registration and sign-out: a session check that began before one
    // of them must not overwrite what it did.
    quint64 m_generation = 0;
    bool m_endingRefusedSession = false;
};

extern const state::Provider<AuthNotifier> authProvider;

} // namespace tarnvale
