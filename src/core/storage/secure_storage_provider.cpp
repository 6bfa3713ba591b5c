#include "core/storage/secure_storage_provider.h"

namespace tarnvale {

const state::Provider<SecureStorage> secureStorageProvider("secureStorageProvider", [](state::Ref &) {
    return std::make_shared<SecureStorage>(std::make_shared<KeychainSecretStore>(),
                                           [] { return KeyValueStore::processWide(); });
});

} // namespace tarnvale
