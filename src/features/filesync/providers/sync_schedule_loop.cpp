/*
 * Decides, as the user signs in and out, whether due backups are checked by the platform's
 * scheduler or by a timer in the app. Auth changes lead through followAuth and onAuthChanged to
 * start, which asks the scheduler whether it is available and either registers the periodic task
 * or calls checkHere. m_generation ties each start to its sign-in, so an answer that arrives after
 * a sign-out is ignored.
 */
#include "features/filesync/providers/sync_schedule_loop.h"

#include "core/api/api_client_provider.h"
#include "core/async/clock_provider.h"
#include "core/async/detached.h"
#include "core/logging/categories.h"
#include "core/state/sign_out_hooks.h"
#include "core/storage/secure_storage_provider.h"
#include "features/auth/providers/auth_notifier.h"
#include "features/filesync/providers/filesync_provider.h"
#include "features/filesync/services/sync_background_runner.h"

namespace tarnvale {

SyncScheduleLoop::SyncScheduleLoop(state::Registry &registry, QObject *parent, PrefsOpener prefs)
    : QObject(parent), m_registry(&registry),
      m_prefs(prefs ? std::move(prefs) : PrefsOpener([] { return KeyValueStore::processWide(); })) {
    m_authRebuilt = registry.listen(authProvider, [this] { followAuth(); });
    // The listener above hears of later rebuilds; this call picks up the notifier that exists now,
    // which may already be signed in.
    followAuth();
    // Nothing runs in the background once the account has signed out. The flag stays: the
    // next sign-in puts the timer back, and the first check removes it again when that
    // account has no enabled schedule here.
    registry.read(signOutHooksProvider)->add(this, [self = QPointer(this)]() -> QCoro::Task<> {
        // The hook can be called after the loop or the registry is gone.
        if (self && self->m_registry) {
            self->m_registry->read(backgroundSchedulerProvider)->cancelTask(SyncBackgroundService::taskName);
        }
        co_return;
    });
}

SyncScheduleLoop::~SyncScheduleLoop() = default;

// Moves the signal connection to the current auth notifier. The old one is disconnected first, so
// its late signals cannot change the sign-in state.
void SyncScheduleLoop::followAuth() {
    AuthNotifier *current = m_registry ? m_registry->read(authProvider).get() : nullptr;
    if (current == m_auth.data()) {
        return;
    }
    disconnect(m_authConnection);
    m_auth = current;
    if (current) {
        m_authConnection = connect(current, &AuthNotifier::stateChanged, this, &SyncScheduleLoop::onAuthChanged);
        // A new notifier may already be signed in and would then send no signal for it.
        onAuthChanged();
    }
}

void SyncScheduleLoop::onAuthChanged() {
    const bool signedIn = m_auth && m_auth->isAuthenticated();
    // stateChanged also fires for other auth changes; without this test each would restart the
    // timer and the availability check.
    if (signedIn == m_signedIn) {
        return;
    }
    m_signedIn = signedIn;
    // A sign-in makes this 1 and starts start(1); a sign-out during its wait makes it 2, so
    // start(1) finds a mismatch and stops without emitting settled.
    ++m_generation;
    m_timer.reset();
    m_runner.reset();
    if (signedIn) {
        runDetached(start(m_generation), lcFileSync(), "schedule loop");
    }
}

QCoro::Task<> SyncScheduleLoop::start(quint64 generation) {
    QPointer self(this);
    const std::shared_ptr<BackgroundTaskScheduler> scheduler = m_registry->read(backgroundSchedulerProvider);
    const bool available = co_await scheduler->checkAvailable();
    if (!self || !self->m_registry || self->m_generation != generation) {
        co_return;
    }
    if (available) {
        // Should the timer fail to install, schedules still run: here, while the app runs.
        scheduler->onUnavailable([self, generation] {
            // Testing m_timer keeps a repeated call from setting up a second runner and timer.
            if (self && self->m_registry && self->m_generation == generation && !self->m_timer) {
                self->checkHere();
            }
        });
        if (SyncRuntimeState(m_prefs, m_registry->read(clockProvider)).hasEnabledSchedules()) {
            scheduler->registerPeriodicTask(SyncBackgroundService::taskName);
        }
        emit settled();
        co_return;
    }
    checkHere();
    emit settled();
}

// Builds a runner around the app's own storage and api client, where the factories simply hand
// back the existing objects. The runner must be in place before check(), which returns at once
// without one.
void SyncScheduleLoop::checkHere() {
    const std::shared_ptr<BackgroundTaskScheduler> scheduler = m_registry->read(backgroundSchedulerProvider);
    state::Registry &registry = *m_registry;
    SyncRunnerDeps deps;
    auto storage = registry.read(secureStorageProvider);
    deps.openStorage = [storage] { return storage; };
    auto api = registry.read(apiClientProvider);
    deps.makeApiClient = [api](std::shared_ptr<SecureStorage>) { return api; };
    deps.clock = registry.read(clockProvider);
    deps.prefs = m_prefs;
    deps.notifications = std::make_shared<SyncNotificationService>(std::nullopt, m_prefs);
    deps.scheduler = scheduler;
    m_runner = std::make_shared<SyncBackgroundRunner>(std::move(deps));
    qCInfo(lcFileSync) << "schedules run while the app runs:" << scheduler->unavailableReason().value_or(QString());
    m_timer = registry.read(clockProvider)->periodic(period, [this] { check(); });
    // Checks now as well, so missed schedules need not wait a minute for the first tick.
    check();
}

void SyncScheduleLoop::check() {
    // If a check takes 150 seconds, the ticks at 60 and 120 return here and the one at 180 starts
    // the next.
    if (!m_runner || *m_checking) {
        return; // a long backup is still running: the next minute's check waits for it
    }
    *m_checking = true;
    auto runner = m_runner;
    // The coroutine owns the runner and the flag through its parameters, so a sign-out or the
    // loop's end does not pull them away. The flag also outlasts a sign-out: after a quick new
    // sign-in, checks wait until the old one has ended.
    auto checking = m_checking;
    runDetached([](std::shared_ptr<SyncBackgroundRunner> running, std::shared_ptr<bool> flag) -> QCoro::Task<> {
        try {
            co_await running->handleTask(SyncBackgroundService::taskName);
        } catch (...) {
            *flag = false;
            // The flag is cleared before passing the exception on; left true, it would block all
            // later checks.
            throw;
        }
        *flag = false;
    }(runner, checking), lcFileSync(), "schedule check");
}

} // namespace tarnvale
