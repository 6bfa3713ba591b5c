/*
 * Wires the shared ApiClient from the storage, clock and options providers.
 */
#include "core/api/api_client_provider.h"

#include "core/async/clock_provider.h"
#include "core/storage/secure_storage_provider.h"

namespace tarnvale {

const state::Provider<ApiClientOptions> apiClientOptionsProvider(
    "apiClientOptionsProvider", [](state::Ref &) { return std::make_shared<ApiClientOptions>(ApiClientOptions::defaults()); });

const state::Provider<ApiClient> apiClientProvider("apiClientProvider", [](state::Ref &ref) {
    // Watched, so a new storage rebuilds the client; clock and options are only read when it is
    // built.
    auto storage = ref.watch(secureStorageProvider);
    return std::make_shared<ApiClient>(storage, ref.read(clockProvider), *ref.read(apiClientOptionsProvider));
});

} // namespace tarnvale
