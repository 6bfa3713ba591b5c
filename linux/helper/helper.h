// Command-line entry: picks the command from one table and turns its result into output and
// an exit status (0 success, 1 failure, 2 no command).
#pragma once

#include "context.h"

#include <string>
#include <vector>

namespace tarnvale::helper {

// `args` are the arguments after the program name.
int runHelper(Context &ctx, const std::vector<std::string> &args);

// Builds the real context (state file, forwarding switch, processes under the 30-second
// deadline) and runs.
int runMain(int argc, char **argv);

} // namespace tarnvale::helper
