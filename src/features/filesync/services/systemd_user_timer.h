#pragma once

#include "core/process/program_runner.h"
#include "features/filesync/services/sync_background_service.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace tarnvale {

// The periodic schedule check as a timer of the user's own systemd instance (no root): a
// one-shot service that starts the app's command-line check, and a timer that starts it every
// minute and once more after a sleep or a switched-off machine missed its minutes. Registering
// writes both units and enables the timer; cancelling disables it and removes them.
class SystemdUserTimer final : public BackgroundTaskScheduler {
public:
    static inline const QString serviceUnit = QStringLiteral("tarnvale-sync.service");
    static inline const QString timerUnit = QStringLiteral("tarnvale-sync.timer");

    // `command` is the program and its arguments, as the service starts them.
    SystemdUserTimer(std::shared_ptr<ProgramRunner> runner, QString unitDirectory, QStringList command);

    // $XDG_CONFIG_HOME/systemd/user, else ~/.config/systemd/user.
    static QString defaultUnitDirectory();
    static QString serviceText(const QStringList &command);
    static QString timerText();

    void registerPeriodicTask(const QString &name) override;
    void cancelTask(const QString &name) override;
    // The timer starts a process of its own, which runs the check itself.
    void setTaskHandler(Handler) override {}
    QCoro::Task<bool> checkAvailable() override;
    [[nodiscard]] std::optional<QString> unavailableReason() const override;
    [[nodiscard]] bool busy() const override;
    void onUnavailable(std::function<void()> callback) override;

    // Brings the units to `wanted` (registered or not), after any change still under way; false
    // when systemd refused. Changes run one at a time, the last wish wins.
    QCoro::Task<bool> apply(bool wanted);

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

} // namespace tarnvale
