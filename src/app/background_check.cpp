/*
 * Runs the due file sync schedules once, without a window, and turns the outcome into an exit
 * code. runDueSchedules puts the user timer into the runner's dependencies, starts checkOnce and
 * then runs the event loop that the coroutine needs to go on. The coroutine's answer sets the exit
 * code and ends the loop.
 */
#include "app/background_check.h"

#include "core/logging/categories.h"
#include "features/filesync/services/sync_background_runner.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <qcoro/qcorotask.h>

namespace tarnvale {

std::shared_ptr<SystemdUserTimer> makeUserTimer(const QStringList &backendArguments) {
    QStringList command{QCoreApplication::applicationFilePath(), QStringLiteral("--") + runDueSchedulesOption};
    command += backendArguments;
    return std::make_shared<SystemdUserTimer>(std::make_shared<ProcessProgramRunner>(),
                                              SystemdUserTimer::defaultUnitDirectory(), command);
}

namespace {

QCoro::Task<bool> checkOnce(SyncRunnerDeps deps) {
    // Kept apart because the next step moves deps away, and the wait at the end still needs both.
    const auto scheduler = deps.scheduler;
    const auto clock = deps.clock;
    SyncBackgroundRunner runner(std::move(deps));
    bool ok = false;
    try {
        ok = co_await runner.handleTask(SyncBackgroundService::taskName);
    } catch (const std::exception &e) {
        // For example a settings file that cannot be written.
        qCWarning(lcFileSync) << "background schedule check failed:" << e.what();
    }
    // The check may have registered or removed the timer: let that finish before leaving.
    while (scheduler->busy()) {
        co_await clock->sleep(Millis(50));
    }
    co_return ok;
}

} // namespace

int runDueSchedules(const ApiClientOptions &options, const QStringList &backendArguments) {
    SyncRunnerDeps deps = SyncRunnerDeps::production(options);
    deps.scheduler = makeUserTimer(backendArguments);
    int exitCode = 1;
    QCoreApplication *app = QCoreApplication::instance();
    QCoro::connect(checkOnce(std::move(deps)), app, [&exitCode](bool ok) {
        exitCode = ok ? 0 : 1;
        // Queued, so that a check finishing before exec() has begun still ends the loop; a direct
        // quit() at that point would have no effect.
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    });
    QCoreApplication::exec();
    return exitCode;
}

} // namespace tarnvale
