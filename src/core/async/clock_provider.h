#pragma once

#include "core/async/clock.h"
#include "core/state/registry.h"

namespace tarnvale {

// The clock every holder takes its delays from; tests put a VirtualClock here.
extern const state::Provider<Clock> clockProvider;

} // namespace tarnvale
