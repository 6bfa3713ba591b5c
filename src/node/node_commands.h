#pragma once

#include "node/node_setup.h"

#include <QStringList>

namespace tarnvale::node {

// Exit codes: 0 done, 1 the command failed, 2 the command line was wrong, 3 the node cannot
// serve until a person signs in or registers (its service does not restart on it).
inline constexpr int exitFailed = 1;
inline constexpr int exitUsage = 2;
inline constexpr int exitNotReady = 3;

// Runs the command line of `tarnvale-node` (arguments without the program's name): login,
// register, run, status or logout. Needs a QCoreApplication.
int runCommandLine(const QStringList &arguments);

} // namespace tarnvale::node
