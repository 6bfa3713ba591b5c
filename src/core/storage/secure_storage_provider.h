#pragma once

#include "core/state/registry.h"
#include "core/storage/secure_storage.h"

#include <memory>

namespace tarnvale {

// The app's secret store over a platform store: repeated reads are answered from memory.
std::shared_ptr<PlatformSecretStore> appSecretStore(std::shared_ptr<PlatformSecretStore> platform);

// One SecureStorage per registry scope, over appSecretStore of a fresh keychain-backed store and
// the process-wide key/value store.
extern const state::Provider<SecureStorage> secureStorageProvider;

} // namespace tarnvale
