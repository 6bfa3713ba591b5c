#pragma once

#include "core/state/registry.h"
#include "core/storage/secure_storage.h"

namespace tarnvale {

// One SecureStorage per registry scope, over a fresh keychain-backed secret store and the
// process-wide key/value store.
extern const state::Provider<SecureStorage> secureStorageProvider;

} // namespace tarnvale
