/*
 * Supplies a SystemClock as the clock that the provider creates.
 */
#include "core/async/clock_provider.h"

namespace tarnvale {

const state::Provider<Clock> clockProvider("clockProvider", [](state::Ref &) { return std::make_shared<SystemClock>(); });

} // namespace tarnvale
