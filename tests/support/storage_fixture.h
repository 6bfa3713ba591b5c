#pragma once

#include "core/storage/secure_storage.h"

#include <QTemporaryDir>

#include <memory>

namespace tarnvale::testing {

// A SecureStorage over an in-memory secret store and a key/value file of the test's own.
struct StorageFixture {
    explicit StorageFixture(std::shared_ptr<PlatformSecretStore> secretStore = std::make_shared<InMemorySecretStore>())
        : secrets(std::move(secretStore)),
          prefs(std::make_shared<KeyValueStore>(dir.filePath(QStringLiteral("prefs.ini")))),
          storage(std::make_shared<SecureStorage>(secrets, [p = prefs] { return p; })) {}

    [[nodiscard]] InMemorySecretStore &memory() const { return static_cast<InMemorySecretStore &>(*secrets); }

    QTemporaryDir dir;
    std::shared_ptr<PlatformSecretStore> secrets;
    std::shared_ptr<KeyValueStore> prefs;
    std::shared_ptr<SecureStorage> storage;
};

} // namespace tarnvale::testing
