/*
 * Keeps secrets in the protected store and plain values in the key/value store, and moves secrets
 * that still lie in the latter across when they are read. Tokens and private keys pass through
 * readAndMigrateSecret, so a caller never sees which store answered. Identity creation combines
 * both stores and runs through a single flight per identity. The methods are coroutines that hold
 * a shared pointer to the object while they run, so an instance must be owned by a shared_ptr
 * before they are called.
 */
#include "core/storage/secure_storage.h"

namespace tarnvale {

namespace keys = storage_keys;

SecureStorage::SecureStorage(std::shared_ptr<PlatformSecretStore> secrets, PrefsOpener obtainPrefs,
                             std::function<void()> recoverPrefs, InstallationMarker marker)
    : m_secrets(std::move(secrets)), m_obtainPrefs(std::move(obtainPrefs)), m_recoverPrefs(std::move(recoverPrefs)),
      m_marker(std::move(marker)) {}

std::shared_ptr<KeyValueStore> SecureStorage::prefs() { return openPrefs(m_obtainPrefs, m_recoverPrefs); }

// The protected store wins whenever it holds a non-empty value; an empty string counts as missing.
// A read that throws ends the call before the key/value store is consulted.
QCoro::Task<std::optional<QString>> SecureStorage::readAndMigrateSecret(QString key, std::shared_ptr<KeyValueStore> store) {
    auto self = shared_from_this();
    std::optional<QString> secret = co_await m_secrets->read(key);
    if (secret && !secret->isEmpty()) {
        co_return secret;
    }
    // Opened only once the protected store came up empty, so an ordinary token read does not touch
    // the key/value store.
    if (!store) {
        store = prefs();
    }
    const std::optional<QString> legacy = store->getString(key);
    if (legacy && !legacy->isEmpty()) {
        // Write first, remove second: if the protected write throws, the old copy is still there
        // and the next read tries again.
        co_await m_secrets->write(key, *legacy);
        store->remove(key);
        co_return legacy;
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> SecureStorage::getAccessToken() { return readAndMigrateSecret(keys::accessToken); }

QCoro::Task<std::optional<QString>> SecureStorage::getRefreshToken() { return readAndMigrateSecret(keys::refreshToken); }

QCoro::Task<> SecureStorage::saveTokens(QString accessToken, std::optional<QString> refreshToken) {
    auto self = shared_from_this();
    co_await m_secrets->write(keys::accessToken, accessToken);
    if (refreshToken) {
        co_await m_secrets->write(keys::refreshToken, *refreshToken);
    } else {
        // Without a new refresh token the old one must go, or it would be left paired with an
        // access token from another sign-in.
        co_await m_secrets->remove(keys::refreshToken);
    }
    // Leftover plain copies go too; otherwise readAndMigrateSecret would bring an outdated token
    // back once the protected entry is gone.
    auto store = prefs();
    store->remove(keys::accessToken);
    store->remove(keys::refreshToken);
}

QCoro::Task<> SecureStorage::clearTokens() {
    auto self = shared_from_this();
    co_await m_secrets->remove(keys::accessToken);
    co_await m_secrets->remove(keys::refreshToken);
    auto store = prefs();
    store->remove(keys::accessToken);
    store->remove(keys::refreshToken);
}

// Falls back to the installation marker when the key/value store has no id. An id found there is
// stored, so the next call is answered without the marker.
QCoro::Task<std::optional<QString>> SecureStorage::getLocalDeviceId() {
    auto self = shared_from_this();
    auto store = prefs();
    if (auto id = store->getString(keys::localDeviceId); id && !id->isEmpty()) {
        co_return id;
    }
    QString markerId;
    if (auto marker = m_marker.read(); marker && marker->is_object() && marker->contains("device_id")) {
        markerId = json::textForm((*marker)["device_id"]);
    }
    if (markerId.isEmpty()) {
        co_return std::nullopt;
    }
    store->setString(keys::localDeviceId, markerId);
    co_return markerId;
}

// Unlike the id, a key found in the marker is returned without being stored.
QCoro::Task<std::optional<QString>> SecureStorage::getLocalDevicePublicKey() {
    auto self = shared_from_this();
    if (auto key = prefs()->getString(keys::localDevicePublicKey); key && !key->isEmpty()) {
        co_return key;
    }
    if (auto marker = m_marker.read(); marker && marker->is_object() && marker->contains("public_key")) {
        co_return json::textForm((*marker)["public_key"]);
    }
    co_return std::nullopt;
}

QCoro::Task<> SecureStorage::saveLocalDevice(QString deviceId, QString publicKey) {
    auto self = shared_from_this();
    auto store = prefs();
    store->setString(keys::localDeviceId, deviceId);
    store->setString(keys::localDevicePublicKey, publicKey);
    m_marker.write(deviceId, publicKey);
    // Nothing is awaited here; this statement is what makes the body a coroutine.
    co_return;
}

QCoro::Task<> SecureStorage::clearLocalDevice() {
    auto self = shared_from_this();
    auto store = prefs();
    store->remove(keys::localDeviceId);
    store->remove(keys::localDevicePublicKey);
    // The private key may lie in either store, so it is removed from both.
    store->remove(keys::localDevicePrivateKey);
    co_await m_secrets->remove(keys::localDevicePrivateKey);
}

QCoro::Task<LocalDeviceIdentity> SecureStorage::getOrCreateLocalDeviceIdentity() {
    auto self = shared_from_this();
    // g++ 12 destroys a lambda written inside a co_await expression twice: name it first.
    auto create = [self] { return self->getOrCreateIdentity(keys::localDevicePublicKey, keys::localDevicePrivateKey); };
    // Calls that overlap share one run of create. Separately, each could find no pair, generate
    // its own and overwrite the other's.
    co_return co_await m_localIdentityFlight.run(create);
}

QCoro::Task<LocalDeviceIdentity> SecureStorage::getOrCreateVpnExitHelperIdentity() {
    auto self = shared_from_this();
    auto create = [self] { return self->getOrCreateIdentity(keys::vpnExitHelperPublicKey, keys::vpnExitHelperPrivateKey); };
    co_return co_await m_helperIdentityFlight.run(create);
}

QCoro::Task<LocalDeviceIdentity> SecureStorage::getOrCreateIdentity(QString publicKeyKey, QString privateKeyKey) {
    auto self = shared_from_this();
    auto store = prefs();
    const QString publicKey = store->getString(publicKeyKey).value_or(QString());
    // Passes the store already open, so migration works on the same one the public key came from.
    const std::optional<QString> storedPrivateKey = co_await readAndMigrateSecret(privateKeyKey, store);
    const QString privateKey = storedPrivateKey.value_or(QString());
    // Both halves must pass the check; a missing one has become an empty string by now. Only their
    // form is tested here, not that they belong together.
    if (LocalDeviceIdentity::isValidKey(publicKey) && LocalDeviceIdentity::isValidKey(privateKey)) {
        co_return LocalDeviceIdentity{publicKey, privateKey};
    }
    // A half-present or damaged pair is replaced whole.
    LocalDeviceIdentity identity = LocalDeviceIdentity::generate();
    store->setString(publicKeyKey, identity.publicKey);
    co_await m_secrets->write(privateKeyKey, identity.privateKey);
    // Migration stops at a non-empty protected value, even a damaged one, so a plain copy can
    // still be present at this point.
    store->remove(privateKeyKey);
    co_return identity;
}

QCoro::Task<std::optional<json::Json>> SecureStorage::getDesiredVpnConnection() {
    auto self = shared_from_this();
    const std::optional<QString> text = co_await m_secrets->read(keys::desiredVpnConnection);
    if (!text || text->isEmpty()) {
        co_return std::nullopt;
    }
    // With exceptions switched off, text that is not JSON comes back as a discarded value. That
    // entry is deleted, so later reads find nothing to parse.
    json::Json value = json::Json::parse(text->toStdString(), nullptr, false);
    if (value.is_discarded()) {
        co_await m_secrets->remove(keys::desiredVpnConnection);
        co_return std::nullopt;
    }
    // Valid JSON of another kind, such as an array, also counts as no connection, but stays
    // stored.
    if (!value.is_object()) {
        co_return std::nullopt;
    }
    co_return value;
}

QCoro::Task<> SecureStorage::saveDesiredVpnConnection(json::Json connection) {
    auto self = shared_from_this();
    co_await m_secrets->write(keys::desiredVpnConnection, QString::fromStdString(connection.dump()));
}

QCoro::Task<> SecureStorage::clearDesiredVpnConnection() {
    auto self = shared_from_this();
    co_await m_secrets->remove(keys::desiredVpnConnection);
}

QCoro::Task<bool> SecureStorage::getWindowsProxyTunnelEnabled() {
    auto self = shared_from_this();
    // A preference that was never set reads as off.
    co_return prefs()->getBool(keys::windowsProxyTunnelEnabled).value_or(false);
}

QCoro::Task<> SecureStorage::setWindowsProxyTunnelEnabled(bool enabled) {
    auto self = shared_from_this();
    prefs()->setBool(keys::windowsProxyTunnelEnabled, enabled);
    co_return;
}

} // namespace tarnvale
