// The commands that change the machine: the node interface up and down, exit service on and
// off. Removal steps go on after failures; installation steps stop at the first.
#pragma once

#include "context.h"
#include "error.h"

#include <string>
#include <vector>

namespace tarnvale::helper {

constexpr const char *kClientRouteMetric = "50";

Status commandSyncNode(Context &ctx, const std::vector<std::string> &args);
Status commandTeardownNode(Context &ctx, const std::vector<std::string> &args);
Status commandEnableExitNode(Context &ctx, const std::vector<std::string> &args);
Status commandDisableExitNode(Context &ctx, const std::vector<std::string> &args);

} // namespace tarnvale::helper
