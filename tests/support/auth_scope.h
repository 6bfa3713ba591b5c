#pragma once

#include "core/api/api_client_provider.h"
#include "core/async/clock_provider.h"
#include "core/storage/secure_storage_provider.h"
#include "features/auth/providers/auth_notifier.h"
#include "services/vpn/vpn_service_provider.h"
#include "support/backend_fixture.h"
#include "support/storage_fixture.h"
#include "support/task_probe.h"

#include <chrono>

namespace tarnvale::testing {

// A registry scope wired to the dev backend, an in-memory secret store and a virtual clock,
// with a seeded demo account.
struct AuthScope {
    static inline const QString email = QStringLiteral("demo@tarnvale.test");
    static inline const QString password = QStringLiteral("correct horse battery");

    explicit AuthScope(std::shared_ptr<PlatformSecretStore> secrets = std::make_shared<InMemorySecretStore>(),
                       const std::string &backendHost = "127.0.0.1",
                       std::chrono::seconds keepAlive = std::chrono::seconds(1))
        : server(backendHost, keepAlive), store(std::move(secrets)) {
        registry.overrideValue(secureStorageProvider, store.storage);
        registry.overrideValue(clockProvider, std::static_pointer_cast<Clock>(clock));
        auto options = std::make_shared<ApiClientOptions>(server.options());
        options->receiveTimeout = std::chrono::seconds(120);
        registry.overrideValue(apiClientOptionsProvider, options);
        // Tests that want the real tunnel put it in themselves.
        registry.overrideValue(tunnelChoiceProvider, std::make_shared<TunnelChoice>(TunnelChoice{true}));
        server.seedAccount(email.toStdString(), password.toStdString(), "Demo User", "demo");
    }

    AuthNotifier &auth() { return *registry.read(authProvider); }
    void signIn() { await(auth().login(email, password)); }
    // The demo account's id in the backend's store, for seeding its records.
    std::string ownerId() {
        return server.backend().accounts().checkPassword(email.toStdString(), password.toStdString())->id;
    }

    BackendFixture server;
    StorageFixture store;
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    state::Registry registry;
};

} // namespace tarnvale::testing
