#pragma once

#include "core/state/registry.h"

#include <memory>

namespace tarnvale {

// What belongs to the signed-in account. Entries that hold an account's data watch this one;
// at sign-out they are dropped (Registry::dropDependents) and the next account starts from
// fresh holders instead of the last one's rows.
struct AccountSession {};

inline const state::Provider<AccountSession> accountSessionProvider("accountSessionProvider", [](state::Ref &) {
    return std::make_shared<AccountSession>();
});

} // namespace tarnvale
