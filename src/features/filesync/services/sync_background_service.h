#pragma once

#include "features/filesync/services/sync_runtime_state.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace tarnvale {

// The platform's periodic background tasks. On Linux the user's systemd instance runs them
// (SystemdUserTimer); the scheduler that does nothing stands in where none is wanted.
class BackgroundTaskScheduler {
public:
    // Answers whether the task succeeded.
    using Handler = std::function<QCoro::Task<bool>(QString taskName)>;

    virtual ~BackgroundTaskScheduler() = default;
    virtual void registerPeriodicTask(const QString &name) = 0;
    virtual void cancelTask(const QString &name) = 0;
    // The handler the scheduler calls in the process it starts for a task.
    virtual void setTaskHandler(Handler handler) = 0;
    // Whether tasks can run here at all; asked once, later calls give the same answer.
    virtual QCoro::Task<bool> checkAvailable() { co_return true; }
    // Why tasks cannot run here, once checkAvailable found out; none otherwise.
    [[nodiscard]] virtual std::optional<QString> unavailableReason() const { return std::nullopt; }
    // A registration or cancellation is still under way.
    [[nodiscard]] virtual bool busy() const { return false; }
    // Called (on the event loop) when tasks turn out not to run here after all, for example
    // because a registration failed; unavailableReason() then says why.
    virtual void onUnavailable(std::function<void()> callback) { (void)callback; }
};

class NoBackgroundTaskScheduler final : public BackgroundTaskScheduler {
public:
    void registerPeriodicTask(const QString &) override {}
    void cancelTask(const QString &) override {}
    void setTaskHandler(Handler) override {}
};

// Keeps the periodic schedule check registered while any schedule of this device is enabled.
class SyncBackgroundService {
public:
    static inline const QString taskName = QStringLiteral("vpn_sync_schedule_check");

    SyncBackgroundService(SyncRuntimeState state, std::shared_ptr<BackgroundTaskScheduler> scheduler =
                                                      std::make_shared<NoBackgroundTaskScheduler>())
        : m_state(std::move(state)), m_scheduler(std::move(scheduler)) {}

    void setEnabledScheduleCount(int count) const;

private:
    SyncRuntimeState m_state;
    std::shared_ptr<BackgroundTaskScheduler> m_scheduler;
};

} // namespace tarnvale
