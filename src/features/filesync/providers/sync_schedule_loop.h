#pragma once

#include "core/async/clock.h"
#include "core/state/registry.h"
#include "core/storage/key_value_store.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <memory>

namespace tarnvale {

class AuthNotifier;
class SyncBackgroundRunner;

// The running app's part in scheduled backups. At sign-in it puts the background registration
// back when this machine had enabled schedules; where the user's systemd cannot run the check,
// the app checks for due schedules itself every minute while signed in (and once at sign-in,
// for what was missed). Signing out removes the background registration.
class SyncScheduleLoop : public QObject {
    Q_OBJECT
public:
    static constexpr Millis period{60 * 1000};

    // `prefs` is the per-user store unless a test gives another.
    explicit SyncScheduleLoop(state::Registry &registry, QObject *parent = nullptr, PrefsOpener prefs = {});
    ~SyncScheduleLoop() override;

    // The app checks on its own timer.
    [[nodiscard]] bool running() const { return m_timer != nullptr; }

signals:
    // The availability check after a sign-in has its answer.
    void settled();

private:
    void followAuth();
    void onAuthChanged();
    QCoro::Task<> start(quint64 generation);
    // Checks for due schedules on the app's own timer, now and every minute.
    void checkHere();
    void check();

    QPointer<state::Registry> m_registry;
    PrefsOpener m_prefs;
    state::Subscription m_authRebuilt;
    QPointer<AuthNotifier> m_auth;
    QMetaObject::Connection m_authConnection;
    std::unique_ptr<Timer> m_timer;
    std::shared_ptr<SyncBackgroundRunner> m_runner;
    std::shared_ptr<bool> m_checking = std::make_shared<bool>(false);
    bool m_signedIn = false;
    quint64 m_generation = 0; // moves on at each sign-in and sign-out
};

} // namespace tarnvale
