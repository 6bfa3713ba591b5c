#include "core/storage/platform_secret_store.h"
#include "core/storage/secure_storage.h"
#include "core/storage/secure_storage_provider.h"
#include "support/storage_fixture.h"
#include "support/task_probe.h"

#include <QUuid>

#include <gtest/gtest.h>

using namespace tarnvale;
using tarnvale::testing::await;
using tarnvale::testing::errorOf;

// Run by ctest inside a private bus with an unlocked gnome-keyring.
TEST(KeychainSecretStore, ValuesWrittenByOneInstanceAreReadByAFreshOne) {
    const QString service = QStringLiteral("tarnvale-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    {
        // The app's store remembers what it wrote, and writes through at once.
        auto writer = appSecretStore(std::make_shared<KeychainSecretStore>(service));
        await(writer->write(QStringLiteral("access_token"), QStringLiteral("tok-123")));
        await(writer->write(QStringLiteral("refresh_token"), QStringLiteral("ref-456")));
    }
    KeychainSecretStore reader(service);
    EXPECT_EQ(await(reader.read(QStringLiteral("access_token"))), QStringLiteral("tok-123"));
    EXPECT_EQ(await(reader.read(QStringLiteral("missing"))), std::nullopt);

    await(reader.remove(QStringLiteral("refresh_token")));
    await(reader.remove(QStringLiteral("never-written")));
    EXPECT_EQ(await(KeychainSecretStore(service).read(QStringLiteral("refresh_token"))), std::nullopt);
}

// Run by ctest inside a private bus without any Secret Service.
TEST(KeychainUnavailable, EveryWriteAndReadFailsWithTheNotConfiguredError) {
    auto store = std::make_shared<KeychainSecretStore>(QStringLiteral("tarnvale-test-unavailable"));
    const std::string message = "Protected secret storage is not configured.";
    EXPECT_EQ(errorOf<SecretStoreNotConfigured>(store->write(QStringLiteral("k"), QStringLiteral("v"))), message);
    EXPECT_EQ(errorOf<SecretStoreNotConfigured>(store->read(QStringLiteral("k"))), message);
    await(store->remove(QStringLiteral("k")));

    tarnvale::testing::StorageFixture f(appSecretStore(store));
    EXPECT_EQ(errorOf<SecretStoreNotConfigured>(f.storage->saveTokens(QStringLiteral("a"), QStringLiteral("r"))),
              message);
    for (int i = 0; i < 2; ++i) { // a failure is not remembered as "no token"
        EXPECT_EQ(errorOf<SecretStoreNotConfigured>(f.storage->getAccessToken()), message);
    }
}
