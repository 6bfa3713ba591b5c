#pragma once

#include "core/api/api_client.h"
#include "core/state/registry.h"

namespace tarnvale {

// How the client reaches the backend; the app's developer options and tests replace it.
extern const state::Provider<ApiClientOptions> apiClientOptionsProvider;
// The one ApiClient, rebuilt with the secure storage it uses.
extern const state::Provider<ApiClient> apiClientProvider;

} // namespace tarnvale
