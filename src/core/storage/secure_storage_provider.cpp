/*
 * Wires the app's storage: the keychain store sits behind the in-memory cache, and the key/value
 * store is fetched through a callback when SecureStorage first needs it.
 */
#include "core/storage/secure_storage_provider.h"

namespace tarnvale {

std::shared_ptr<PlatformSecretStore> appSecretStore(std::shared_ptr<PlatformSecretStore> platform) {
    return std::make_shared<CachedSecretStore>(std::move(platform));
}

const state::Provider<SecureStorage> secureStorageProvider("secureStorageProvider", [](state::Ref &) {
    return std::make_shared<SecureStorage>(appSecretStore(std::make_shared<KeychainSecretStore>()),
                                           [] { return KeyValueStore::processWide(); });
});

} // namespace tarnvale
