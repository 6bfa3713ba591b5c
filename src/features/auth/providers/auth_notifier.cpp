#include "features/auth/providers/auth_notifier.h"

#include "core/api/api_client_provider.h"
#include "core/async/clock_provider.h"
#include "core/async/detached.h"
#include "core/async/time_limit.h"
#include "core/logging/categories.h"
#include "core/state/account_session.h"
#include "core/state/sign_out_hooks.h"
#include "core/storage/secure_storage_provider.h"

#include <QPointer>
#include <QTimer>

namespace tarnvale {

const state::Provider<AuthNotifier> authProvider("authProvider", [](state::Ref &ref) {
    auto notifier = std::make_shared<AuthNotifier>(ref.watch(apiClientProvider), ref.watch(secureStorageProvider),
                                                   ref.read(clockProvider), ref.read(signOutHooksProvider));
    // Leaving an account drops every holder of its data, so the next account never sees the
    // last one's rows. After the signed-in screens have gone: they would read their holders
    // again at once.
    QPointer<state::Registry> registry(&ref.registry());
    AuthNotifier *holder = notifier.get();
    QObject::connect(holder, &AuthNotifier::stateChanged, registry.data(),
                     [registry, holder, signedIn = std::optional<QString>()]() mutable {
                         if (holder->isLoading()) {
                             return; // a check or sign-in runs: its outcome decides
                         }
                         const auto *user = std::get_if<AuthStateAuthenticated>(&holder->state());
                         const std::optional<QString> now = user ? std::optional(user->user.id) : std::nullopt;
                         if (signedIn && now != signedIn) {
                             QTimer::singleShot(0, registry.data(), [registry] {
                                 if (registry) {
                                     registry->dropDependents(accountSessionProvider);
                                 }
                             });
                         }
                         signedIn = now;
                     });
    return notifier;
});

AuthNotifier::AuthNotifier(std::shared_ptr<ApiClient> api, std::shared_ptr<SecureStorage> storage,
                           std::shared_ptr<Clock> clock, std::shared_ptr<SignOutHooks> signOutHooks)
    : m_api(std::move(api)), m_storage(std::move(storage)), m_clock(std::move(clock)),
      m_signOutHooks(std::move(signOutHooks)) {
    // Tokens refused for good are a sign-out, whichever request found out: a node or a tray app
    // left signed in on paper would fail every request and go on serving.
    if (m_api) {
        connect(m_api.get(), &ApiClient::signedOutByBackend, this, [this] {
            if (isAuthenticated() && !m_endingRefusedSession) {
                runDetached(endRefusedSession(), lcAuth(), "ending a refused session");
            }
        });
    }
}

QCoro::Task<> AuthNotifier::endRefusedSession() {
    QPointer self(this);
    m_endingRefusedSession = true;
    const quint64 generation = ++m_generation;
    qCInfo(lcAuth) << "the backend refused this sign-in: signing out";
    // The tunnel and the schedules end first; their own backend calls fail quickly now.
    if (auto hooks = m_signOutHooks) {
        co_await hooks->run();
    }
    if (!self) {
        co_return;
    }
    m_endingRefusedSession = false;
    if (m_generation == generation) {
        setState(AuthStateUnauthenticated{});
    }
}

void AuthNotifier::setState(AuthState state) {
    if (state == m_state) {
        return;
    }
    m_state = std::move(state);
    emit stateChanged();
}

QCoro::Task<> AuthNotifier::checkAuth() {
    QPointer self(this);
    auto storage = m_storage;
    auto api = m_api;
    auto clock = m_clock;
    const quint64 generation = m_generation;
    // A slow token read (a locked keyring) may outlast a sign-in started meanwhile.
    const auto superseded = [&self, generation] { return !self || self->m_generation != generation; };
    const std::optional<QString> token = co_await storage->getAccessToken();
    if (superseded()) {
        co_return;
    }
    if (!token || token->isEmpty()) {
        setState(AuthStateUnauthenticated{});
        co_return;
    }
    setState(AuthStateLoading{});
    bool unauthorized = false;
    try {
        const json::Json me = co_await withTimeLimit(*clock, checkTimeLimit, api->get(QStringLiteral("/me")));
        if (!superseded()) {
            setState(AuthStateAuthenticated{UserResponse::fromJson(me)});
        }
        co_return;
    } catch (const ApiException &e) {
        if (e.statusCode() == 401) {
            unauthorized = true;
        } else if (!superseded()) {
            setState(AuthStateError{e.message()});
        }
    } catch (const TimeLimitExceeded &) {
        // The stored tokens stay, so the next start tries again.
        qCInfo(lcAuth) << "session check timed out";
        if (!superseded()) {
            setState(AuthStateUnauthenticated{});
        }
    } catch (const std::exception &e) {
        if (!superseded()) {
            setState(AuthStateError{QString::fromUtf8(e.what())});
        }
    }
    // The API client has cleared the tokens if they are no good; they stay when another process
    // of this user has stored a new pair meanwhile.
    if (unauthorized && !superseded()) {
        setState(AuthStateUnauthenticated{});
    }
}

QCoro::Task<> AuthNotifier::login(QString email, QString password) {
    return signIn(QStringLiteral("/auth/login"), LoginRequest{email, password}.toJson(),
                  QStringLiteral("Login took too long. Check your connection and try again."));
}

QCoro::Task<> AuthNotifier::registerAccount(QString email, QString password, QString displayName, bool acceptedPolicy,
                                            std::optional<QString> referralCode, std::optional<QString> username) {
    RegisterRequest request{email, password, displayName, acceptedPolicy, username, referralCode};
    return signIn(QStringLiteral("/auth/register"), request.toJson(),
                  QStringLiteral("Registration took too long. Check your connection and try again."));
}

QCoro::Task<> AuthNotifier::signIn(QString path, json::OrderedJson body, QString timeoutMessage) {
    if (isLoading()) {
        co_return;
    }
    QPointer self(this);
    auto storage = m_storage;
    auto api = m_api;
    auto clock = m_clock;
    ++m_generation;
    setState(AuthStateLoading{});
    AuthState outcome = AuthStateUnauthenticated{};
    try {
        const json::Json answer = co_await withTimeLimit(*clock, signInTimeLimit, api->post(path, body));
        const AuthResponse response = AuthResponse::fromJson(answer);
        co_await storage->saveTokens(response.token, response.refreshToken);
        outcome = AuthStateAuthenticated{response.user};
    } catch (const ApiException &e) {
        outcome = AuthStateError{e.message()};
    } catch (const TimeLimitExceeded &) {
        outcome = AuthStateError{timeoutMessage};
    } catch (const std::exception &e) {
        outcome = AuthStateError{QString::fromUtf8(e.what())};
    }
    if (self) {
        setState(std::move(outcome));
    }
}

QCoro::Task<> AuthNotifier::logout() {
    QPointer self(this);
    ++m_generation;
    auto storage = m_storage;
    auto api = m_api;
    // What runs under this account ends while its credentials still hold.
    if (auto hooks = m_signOutHooks) {
        co_await hooks->run();
    }
    try {
        co_await api->post(QStringLiteral("/auth/logout"));
    } catch (const std::exception &) {
        qCInfo(lcAuth) << "sign-out request failed; signing out locally";
    }
    co_await storage->clearTokens();
    if (self) {
        setState(AuthStateUnauthenticated{});
    }
}

} // namespace tarnvale
