#pragma once

#include "core/api/api_client.h"
#include "features/filesync/services/systemd_user_timer.h"

#include <QString>
#include <QStringList>

#include <memory>

namespace tarnvale {

// The command-line option of the schedule check that the user's systemd timer starts.
inline const QString runDueSchedulesOption = QStringLiteral("run-due-schedules");

// The timer of this program: its service runs this executable with the check's option and
// `backendArguments` (the developer's backend options of this run, if any).
std::shared_ptr<SystemdUserTimer> makeUserTimer(const QStringList &backendArguments);

// Runs every due schedule of the signed-in user once, in a QCoreApplication, and answers the
// exit code: 0 also when signed out (nothing to do), 1 when the check itself failed.
int runDueSchedules(const ApiClientOptions &options, const QStringList &backendArguments);

} // namespace tarnvale
