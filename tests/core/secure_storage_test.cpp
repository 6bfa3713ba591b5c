/*
 * Checks how tokens, device key pairs and the desired connection are spread over a plain prefs
 * file and a protected secret store, and what happens when either is damaged or unavailable. Tests
 * on StorageFixture plant state directly in one of the two stores, run a storage coroutine to its
 * end with await, then inspect the raw contents as well as the result. Further tests take the
 * layers on their own: prefs against real files, opening with one retry, and the cache in front of
 * a secret store, where a counting back end shows which reads get through.
 */
#include "core/async/shared_result.h"
#include "core/storage/secure_storage.h"
#include "support/counting_secret_store.h"
#include "support/storage_fixture.h"
#include "support/task_probe.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>
#include <sodium.h>

using namespace tarnvale;
using tarnvale::testing::await;
using tarnvale::testing::errorOf;
using tarnvale::testing::StorageFixture;
using tarnvale::testing::TaskProbe;
namespace keys = tarnvale::storage_keys;

namespace {

// Works out the public half with libsodium, independently of the code under test, so a stored pair
// can be checked for belonging together. The private key must decode to 32 bytes, because
// crypto_scalarmult_base reads that many and takes no length.
QString derivePublicKey(const QString &privateKey) {
    QByteArray secret = QByteArray::fromBase64(privateKey.toLatin1());
    unsigned char pub[32];
    crypto_scalarmult_base(pub, reinterpret_cast<const unsigned char *>(secret.constData()));
    return QString::fromLatin1(QByteArray(reinterpret_cast<char *>(pub), 32).toBase64());
}

// Holds every read until released, so two callers can overlap.
class GatedSecretStore final : public PlatformSecretStore {
public:
    // key is taken by value so that it lives in the coroutine frame while the read is suspended on
    // the gate.
    QCoro::Task<std::optional<QString>> read(QString key) override {
        co_await gate;
        co_return co_await inner.read(key);
    }
    // Writes and removals are not held; only reads have to overlap.
    QCoro::Task<> write(QString key, QString value) override { return inner.write(key, value); }
    QCoro::Task<> remove(QString key) override { return inner.remove(key); }
    SharedResult<void> gate;
    InMemorySecretStore inner;
};

} // namespace

TEST(SecureStorage, TokensLeftInThePrefsAreMovedIntoTheProtectedStoreOnFirstRead) {
    StorageFixture f;
    f.prefs->setString(keys::accessToken, QStringLiteral("legacy-access"));
    EXPECT_EQ(await(f.storage->getAccessToken()), QStringLiteral("legacy-access"));
    // Both halves of the move are checked on the raw stores, since the returned token would look
    // the same had it merely been read from the prefs.
    EXPECT_EQ(f.memory().values().value(keys::accessToken), QStringLiteral("legacy-access"));
    EXPECT_FALSE(f.prefs->contains(keys::accessToken));
}

TEST(SecureStorage, EmptyTokenCountsAsNoToken) {
    StorageFixture f;
    await(f.secrets->write(keys::accessToken, QString()));
    // The two tokens cover both places: an empty access token in the protected store and an empty
    // refresh token waiting in the prefs. Neither may come back as an empty string.
    f.prefs->setString(keys::refreshToken, QString());
    EXPECT_EQ(await(f.storage->getAccessToken()), std::nullopt);
    EXPECT_EQ(await(f.storage->getRefreshToken()), std::nullopt);
}

TEST(SecureStorage, SaveTokensWithoutRefreshTokenDeletesTheOldOne) {
    StorageFixture f;
    await(f.storage->saveTokens(QStringLiteral("a1"), QStringLiteral("r1")));
    // Saving must also delete a leftover prefs copy. Otherwise, once the protected token is
    // cleared, the move from the prefs would bring stale back as a valid token.
    f.prefs->setString(keys::accessToken, QStringLiteral("stale"));
    await(f.storage->saveTokens(QStringLiteral("a2"), std::nullopt));
    EXPECT_EQ(await(f.storage->getAccessToken()), QStringLiteral("a2"));
    EXPECT_EQ(await(f.storage->getRefreshToken()), std::nullopt);
    EXPECT_FALSE(f.prefs->contains(keys::accessToken));

    await(f.storage->clearTokens());
    EXPECT_EQ(await(f.storage->getAccessToken()), std::nullopt);
}

TEST(SecureStorage, LegacyPrivateKeyIsMigratedAndKept) {
    StorageFixture f;
    const auto pair = LocalDeviceIdentity::generate();
    f.prefs->setString(keys::localDevicePublicKey, pair.publicKey);
    f.prefs->setString(keys::localDevicePrivateKey, pair.privateKey);

    EXPECT_EQ(await(f.storage->getOrCreateLocalDeviceIdentity()), pair);
    // Only the private half has to leave the prefs; the public key has its regular place there.
    EXPECT_EQ(f.memory().values().value(keys::localDevicePrivateKey), pair.privateKey);
    EXPECT_FALSE(f.prefs->contains(keys::localDevicePrivateKey));
}

TEST(SecureStorage, DamagedOrHalfPresentKeysAreReplacedByAFreshPair) {
    const auto good = LocalDeviceIdentity::generate();
    const QString bytes31 = QString::fromLatin1(QByteArray(31, 'x').toBase64());
    const QString bytes33 = QString::fromLatin1(QByteArray(33, 'x').toBase64());
    // Each case is a public key followed by a private key. Keys are 32 bytes, so 31 and 33 test
    // both sides of the limit. In base64 32 bytes take 44 characters, the last being padding, so
    // left(43) cuts just the padding sign and must still be refused.
    const std::vector<std::pair<QString, QString>> cases = {
        {bytes31, good.privateKey},          {bytes33, good.privateKey},
        {QStringLiteral("not base64!"), good.privateKey}, {good.publicKey, QString()},
        {QString(), good.privateKey},        {good.publicKey, good.privateKey.left(43)},
    };
    for (const auto &[publicKey, privateKey] : cases) {
        StorageFixture f;
        f.prefs->setString(keys::localDevicePublicKey, publicKey);
        // An empty private key stands for one that is absent, so nothing is written instead of an
        // empty entry.
        if (!privateKey.isEmpty()) {
            await(f.secrets->write(keys::localDevicePrivateKey, privateKey));
        }
        const auto identity = await(f.storage->getOrCreateLocalDeviceIdentity());
        EXPECT_NE(identity.publicKey, publicKey) << publicKey.toStdString();
        EXPECT_TRUE(LocalDeviceIdentity::isValidKey(identity.publicKey));
        // A fresh public key alone is not enough: both halves must come from one generation, and
        // the two checks below make sure that this same pair reached both stores.
        EXPECT_EQ(derivePublicKey(identity.privateKey), identity.publicKey);
        EXPECT_EQ(f.prefs->getString(keys::localDevicePublicKey), identity.publicKey);
        EXPECT_EQ(f.memory().values().value(keys::localDevicePrivateKey), identity.privateKey);
        // Stored now: the next call returns the same pair.
        EXPECT_EQ(await(f.storage->getOrCreateLocalDeviceIdentity()), identity);
    }
}

TEST(SecureStorage, TwoFirstTimeCallersGetOneAndTheSamePair) {
    auto gated = std::make_shared<GatedSecretStore>();
    StorageFixture f(gated);
    TaskProbe<LocalDeviceIdentity> first(f.storage->getOrCreateLocalDeviceIdentity());
    TaskProbe<LocalDeviceIdentity> second(f.storage->getOrCreateLocalDeviceIdentity());
    // Both calls have started and are held in their reads, so neither has seen a stored pair when
    // the gate opens. If each generated its own, the callers could hold different keys, or the
    // prefs and the secret store could end up with halves of different pairs.
    gated->gate.setValue({});
    ASSERT_TRUE(first.wait() && second.wait());
    EXPECT_EQ(first.value(), second.value());
    EXPECT_EQ(f.prefs->getString(keys::localDevicePublicKey), first.value().publicKey);
    EXPECT_EQ(derivePublicKey(gated->inner.values().value(keys::localDevicePrivateKey)), first.value().publicKey);
}

TEST(SecureStorage, ClearLocalDeviceKeepsTheExitHelperIdentity) {
    StorageFixture f;
    const auto device = await(f.storage->getOrCreateLocalDeviceIdentity());
    const auto helper = await(f.storage->getOrCreateVpnExitHelperIdentity());
    await(f.storage->saveLocalDevice(QStringLiteral("dev-1"), device.publicKey));
    EXPECT_EQ(await(f.storage->getLocalDeviceId()), QStringLiteral("dev-1"));
    EXPECT_EQ(await(f.storage->getLocalDevicePublicKey()), device.publicKey);

    await(f.storage->clearLocalDevice());
    EXPECT_EQ(await(f.storage->getLocalDeviceId()), std::nullopt);
    EXPECT_EQ(await(f.storage->getLocalDevicePublicKey()), std::nullopt);
    EXPECT_EQ(await(f.storage->getOrCreateVpnExitHelperIdentity()), helper);
    // The key pair is deleted along with the id, so the next call has to generate another, while
    // the helper's pair is stored apart and stays equal.
    EXPECT_NE(await(f.storage->getOrCreateLocalDeviceIdentity()), device);
}

TEST(SecureStorage, DesiredConnectionReadRules) {
    StorageFixture f;
    EXPECT_EQ(await(f.storage->getDesiredVpnConnection()), std::nullopt);

    const json::Json desired = {{"source_device_id", "a"}, {"target_type", "device"}, {"target_id", "b"},
                                {"mode", "full"}, {"route_mode", "auto"}};
    await(f.storage->saveDesiredVpnConnection(desired));
    EXPECT_EQ(await(f.storage->getDesiredVpnConnection()), desired);

    // Valid JSON of the wrong shape and text that does not parse both read as no value, but they
    // differ in what stays behind: the list remains in the store, the broken text is removed.
    await(f.secrets->write(keys::desiredVpnConnection, QStringLiteral("[1,2]")));
    EXPECT_EQ(await(f.storage->getDesiredVpnConnection()), std::nullopt);
    EXPECT_TRUE(f.memory().values().contains(keys::desiredVpnConnection)) << "a list is left in place";

    await(f.secrets->write(keys::desiredVpnConnection, QStringLiteral("{broken")));
    EXPECT_EQ(await(f.storage->getDesiredVpnConnection()), std::nullopt);
    EXPECT_FALSE(f.memory().values().contains(keys::desiredVpnConnection)) << "broken JSON is deleted";

    await(f.storage->saveDesiredVpnConnection(desired));
    await(f.storage->clearDesiredVpnConnection());
    EXPECT_EQ(await(f.storage->getDesiredVpnConnection()), std::nullopt);
}

TEST(SecureStorage, ProxyTunnelPreferenceDefaultsToFalseAndPersists) {
    StorageFixture f;
    EXPECT_FALSE(await(f.storage->getWindowsProxyTunnelEnabled()));
    await(f.storage->setWindowsProxyTunnelEnabled(true));
    // A second store on the same path shows that the flag reached the prefs under this key and is
    // not merely held by f.storage.
    KeyValueStore reopened(f.prefs->path());
    EXPECT_EQ(reopened.getBool(keys::windowsProxyTunnelEnabled), true);
}

TEST(SecureStorage, WithoutAProtectedBackEndWritesFailWithTheNotConfiguredError) {
    // Passing false makes the in-memory store act as one with no back end. Reads must fail too,
    // since an empty result would look like a user without tokens or a device without keys.
    StorageFixture f(std::make_shared<InMemorySecretStore>(false));
    const std::string message = "Protected secret storage is not configured.";
    EXPECT_EQ(errorOf<SecretStoreNotConfigured>(f.storage->saveTokens(QStringLiteral("a"), std::nullopt)), message);
    EXPECT_EQ(errorOf<SecretStoreNotConfigured>(f.storage->getAccessToken()), message);
    EXPECT_EQ(errorOf<SecretStoreNotConfigured>(f.storage->getOrCreateLocalDeviceIdentity()), message);
    await(f.storage->clearTokens()); // deleting only forgets
}

TEST(KeyValueStoreOpening, AFormatErrorIsRetriedOnceAfterRecovery) {
    QTemporaryDir dir;
    auto store = std::make_shared<KeyValueStore>(dir.filePath(QStringLiteral("p.ini")));
    int attempts = 0;
    int recoveries = 0;
    auto failOnce = [&]() -> std::shared_ptr<KeyValueStore> {
        // The counter is compared before it is raised, so only the first call throws: attempt one
        // fails, recovery runs once, and attempt two returns the store.
        if (attempts++ == 0) {
            throw KeyValueStoreFormatError(QStringLiteral("p.ini"));
        }
        return store;
    };
    EXPECT_EQ(openPrefs(failOnce, [&] { ++recoveries; }), store);
    EXPECT_EQ(recoveries, 1);

    // The return type is spelled out because a body that only throws would deduce void. The second
    // format error, after recovery, must reach the caller instead of starting another round.
    auto alwaysBroken = []() -> std::shared_ptr<KeyValueStore> { throw KeyValueStoreFormatError(QStringLiteral("p")); };
    EXPECT_THROW(openPrefs(alwaysBroken, [] {}), KeyValueStoreFormatError);

    attempts = 0;
    auto otherError = [&]() -> std::shared_ptr<KeyValueStore> {
        ++attempts;
        throw std::runtime_error("disk gone");
    };
    EXPECT_THROW(openPrefs(otherError, [] {}), std::runtime_error);
    EXPECT_EQ(attempts, 1) << "only a format error is retried";
}

// Uses the wg tool as an outside judge: it reads a base64 private key from standard input and
// prints the public key, which must match the generated one.
TEST(LocalDeviceIdentity, GeneratedKeysAreAcceptedByWgPubkey) {
    const QString wg = QStandardPaths::findExecutable(QStringLiteral("wg"));
    if (wg.isEmpty()) {
        GTEST_SKIP() << "wg (wireguard-tools) is not installed; run scripts/setup";
    }
    for (int i = 0; i < 3; ++i) {
        const auto identity = LocalDeviceIdentity::generate();
        QProcess process;
        process.start(wg, {QStringLiteral("pubkey")});
        process.write(identity.privateKey.toLatin1() + "\n");
        // Closing the channel gives the tool its end of input; without it the tool could go on
        // waiting until the 5000 ms run out.
        process.closeWriteChannel();
        ASSERT_TRUE(process.waitForFinished(5000));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        EXPECT_EQ(QString::fromLatin1(process.readAllStandardOutput()).trimmed(), identity.publicKey);
    }
}

namespace {
// A file that cannot be opened reads as empty, so a check for present text fails on it and a check
// for absent text passes.
QByteArray fileOnDisk(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

// Read back from the file itself: a second QSettings in this process would be served from Qt's
// cache and prove nothing.
TEST(KeyValueStore, WritesLandOnDiskAndWriteErrorsReachTheCaller) {
    QTemporaryDir dir;
    const QString good = dir.filePath(QStringLiteral("prefs.ini"));
    KeyValueStore store(good);
    store.setString(keys::localDevicePublicKey, QStringLiteral("pub-key"));
    store.setBool(QStringLiteral("flag"), true);
    // Nothing is flushed or closed between the write and this look, so each setter has to bring
    // the file up to date before it returns.
    EXPECT_TRUE(fileOnDisk(good).contains("pub-key"));
    store.remove(keys::localDevicePublicKey);
    EXPECT_FALSE(fileOnDisk(good).contains("pub-key"));

    // The store's folder is a plain file, so nothing can be written there (root included).
    const QString blocker = dir.filePath(QStringLiteral("blocked"));
    // The temporary QFile creates an empty file and closes it at the end of the statement, which
    // leaves a plain file where the store needs a folder.
    QFile(blocker).open(QIODevice::WriteOnly);
    KeyValueStore stuck(blocker + QStringLiteral("/prefs.ini"));
    EXPECT_THROW(stuck.setString(QStringLiteral("k"), QStringLiteral("v")), KeyValueStoreWriteError);
    EXPECT_THROW(stuck.setInt(QStringLiteral("n"), 1), KeyValueStoreWriteError);

    // Once the folder is there, the next write reports its own success.
    QFile::remove(blocker);
    QDir().mkpath(blocker);
    // The value differs from the failed v, so this cannot be skipped as something already stored
    // and has to reach the disk.
    EXPECT_NO_THROW(stuck.setString(QStringLiteral("k"), QStringLiteral("v2")));
    EXPECT_TRUE(fileOnDisk(blocker + QStringLiteral("/prefs.ini")).contains("v2"));
}

TEST(SecureStorage, AnUnwritableStoreFailsIdentityCreationInsteadOfLosingTheKey) {
    QTemporaryDir dir;
    const QString blocker = dir.filePath(QStringLiteral("blocked"));
    QFile(blocker).open(QIODevice::WriteOnly);
    auto prefs = std::make_shared<KeyValueStore>(blocker + QStringLiteral("/prefs.ini"));
    // The secret store works here and only the prefs file cannot be written. The public half goes
    // there, so a swallowed error would hand out an identity that the next start could not find
    // again.
    auto storage = std::make_shared<SecureStorage>(std::make_shared<InMemorySecretStore>(), [prefs] { return prefs; });
    EXPECT_THROW(await(storage->getOrCreateLocalDeviceIdentity()), KeyValueStoreWriteError);
    EXPECT_THROW(await(storage->saveLocalDevice(QStringLiteral("dev-1"), QStringLiteral("pub"))), KeyValueStoreWriteError);
}

TEST(CachedSecretStore, ReadsReachTheStoreOnceAndChangesGoThrough) {
    auto backend = std::make_shared<tarnvale::testing::CountingSecretStore>();
    // Seeding goes to inner, past the cache, so the cache has to learn this value by reading it.
    await(backend->inner.write(QStringLiteral("a"), QStringLiteral("1")));
    CachedSecretStore cached(backend);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(await(cached.read(QStringLiteral("a"))), QStringLiteral("1"));
        EXPECT_EQ(await(cached.read(QStringLiteral("absent"))), std::nullopt);
    }
    // Six calls on two keys reach the back end twice. An absent key is remembered as absent,
    // otherwise it alone would account for three reads.
    EXPECT_EQ(backend->reads, 2) << "one read per key, present or not";

    await(cached.write(QStringLiteral("a"), QStringLiteral("2")));
    await(cached.write(QStringLiteral("absent"), QStringLiteral("3")));
    // This key was never read, yet its removal tells the cache that it is absent, so the later
    // read of gone does not raise the count.
    await(cached.remove(QStringLiteral("gone")));
    EXPECT_EQ(backend->inner.values().value(QStringLiteral("a")), QStringLiteral("2"));
    EXPECT_EQ(backend->inner.values().value(QStringLiteral("absent")), QStringLiteral("3"));
    EXPECT_EQ(await(cached.read(QStringLiteral("a"))), QStringLiteral("2"));
    EXPECT_EQ(await(cached.read(QStringLiteral("absent"))), QStringLiteral("3"));
    EXPECT_EQ(await(cached.read(QStringLiteral("gone"))), std::nullopt);
    await(cached.remove(QStringLiteral("a")));
    EXPECT_FALSE(backend->inner.values().contains(QStringLiteral("a")));
    EXPECT_EQ(await(cached.read(QStringLiteral("a"))), std::nullopt);
    EXPECT_EQ(backend->reads, 2) << "what this process wrote or removed is known";
}

TEST(CachedSecretStore, FailuresAndReadsOvertakenByAWriteAreNotRemembered) {
    auto backend = std::make_shared<tarnvale::testing::CountingSecretStore>();
    await(backend->inner.write(QStringLiteral("token"), QStringLiteral("old")));
    CachedSecretStore cached(backend);

    backend->failNextRead = true;
    EXPECT_EQ(errorOf<SecretStoreError>(cached.read(QStringLiteral("token"))), "the store is locked");
    EXPECT_EQ(await(cached.read(QStringLiteral("token"))), QStringLiteral("old")) << "a locked store is asked again";

    // A read that started before a write and ends after it must not bring the old value back.
    CachedSecretStore fresh(backend);
    backend->gate.emplace();
    TaskProbe<std::optional<QString>> slow(fresh.read(QStringLiteral("token")));
    // The slow read is now parked on the gate. The test keeps a copy to release it later and takes
    // the gate out of the back end, so that only this read is held.
    auto gate = *backend->gate;
    backend->gate.reset();
    await(fresh.write(QStringLiteral("token"), QStringLiteral("new")));
    await(backend->inner.write(QStringLiteral("token"), QStringLiteral("old"))); // what the slow read sees
    gate.setValue({});
    ASSERT_TRUE(slow.wait());
    // The back end is set to new again so that the last check accepts either correct behaviour,
    // remembering the write or asking again. Only a cache that kept the slow read's old value
    // fails.
    await(backend->inner.write(QStringLiteral("token"), QStringLiteral("new")));
    EXPECT_EQ(await(fresh.read(QStringLiteral("token"))), QStringLiteral("new"));
}

TEST(KeyValueStore, StoringWhatIsThereAlreadyLeavesTheFileAlone) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("p.ini"));
    KeyValueStore store(path);
    store.setString(QStringLiteral("local_device_id"), QStringLiteral("dev-1"));
    store.setInt(QStringLiteral("count"), 3);
    store.setBool(QStringLiteral("flag"), true);
    {
        // The watch lives for this block only, so the first writes above do not count. Its
        // validity is asserted because a watch that failed to start would see no rewrite and prove
        // nothing.
        tarnvale::testing::RewriteWatch watch(path);
        ASSERT_TRUE(watch.valid());
        store.setString(QStringLiteral("local_device_id"), QStringLiteral("dev-1"));
        store.setInt(QStringLiteral("count"), 3);
        store.setBool(QStringLiteral("flag"), true);
        store.remove(QStringLiteral("never_stored"));
        EXPECT_FALSE(watch.rewritten());
    }
    {
        // A changed type is a change: the file holds text, and "1" is no boolean.
        tarnvale::testing::RewriteWatch watch(path);
        store.setInt(QStringLiteral("flag"), 1);
        EXPECT_TRUE(watch.rewritten());
    }
    // Real changes must still get through after the skipped ones: a new text, a removed key, and
    // the flag that became the number 1.
    store.setString(QStringLiteral("local_device_id"), QStringLiteral("dev-2"));
    store.remove(QStringLiteral("count"));
    KeyValueStore reopened(path);
    EXPECT_EQ(reopened.getString(QStringLiteral("local_device_id")), QStringLiteral("dev-2"));
    EXPECT_EQ(reopened.getInt(QStringLiteral("flag")), 1);
    EXPECT_FALSE(reopened.contains(QStringLiteral("count")));
}
