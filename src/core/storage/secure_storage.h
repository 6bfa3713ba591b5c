#pragma once

#include "core/async/shared_result.h"
#include "core/json/reader.h"
#include "core/storage/key_value_store.h"
#include "core/storage/local_device_identity.h"
#include "core/storage/platform_secret_store.h"

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace tarnvale {

namespace storage_keys {
inline const QString accessToken = QStringLiteral("access_token");
inline const QString refreshToken = QStringLiteral("refresh_token");
inline const QString desiredVpnConnection = QStringLiteral("desired_vpn_connection");
inline const QString localDeviceId = QStringLiteral("local_device_id");
inline const QString localDevicePublicKey = QStringLiteral("local_device_public_key");
inline const QString localDevicePrivateKey = QStringLiteral("local_device_private_key");
inline const QString vpnExitHelperPublicKey = QStringLiteral("vpn_exit_helper_public_key");
inline const QString vpnExitHelperPrivateKey = QStringLiteral("vpn_exit_helper_private_key");
inline const QString windowsProxyTunnelEnabled = QStringLiteral("windows_proxy_tunnel_enabled");
} // namespace storage_keys

// Lets a reinstalled app find its earlier device. Linux has none: reads give nothing and
// writes do nothing.
struct InstallationMarker {
    std::function<std::optional<json::Json>()> read = [] { return std::nullopt; };
    std::function<void(const QString &deviceId, const QString &publicKey)> write = [](const QString &, const QString &) {};
};

// The one facade over the protected secret store and the key/value store for tokens, this
// machine's identities, the desired VPN connection and one local preference.
class SecureStorage : public std::enable_shared_from_this<SecureStorage> {
public:
    SecureStorage(std::shared_ptr<PlatformSecretStore> secrets, PrefsOpener obtainPrefs,
                  std::function<void()> recoverPrefs = {}, InstallationMarker marker = {});

    QCoro::Task<std::optional<QString>> getAccessToken();
    QCoro::Task<std::optional<QString>> getRefreshToken();
    QCoro::Task<> saveTokens(QString accessToken, std::optional<QString> refreshToken);
    QCoro::Task<> clearTokens();

    QCoro::Task<std::optional<QString>> getLocalDeviceId();
    QCoro::Task<std::optional<QString>> getLocalDevicePublicKey();
    QCoro::Task<> saveLocalDevice(QString deviceId, QString publicKey);
    QCoro::Task<> clearLocalDevice();

    QCoro::Task<LocalDeviceIdentity> getOrCreateLocalDeviceIdentity();
    QCoro::Task<LocalDeviceIdentity> getOrCreateVpnExitHelperIdentity();

    QCoro::Task<std::optional<json::Json>> getDesiredVpnConnection();
    QCoro::Task<> saveDesiredVpnConnection(json::Json connection);
    QCoro::Task<> clearDesiredVpnConnection();

    QCoro::Task<bool> getWindowsProxyTunnelEnabled();
    QCoro::Task<> setWindowsProxyTunnelEnabled(bool enabled);

    // The next reads go to the protected store itself, not to what this process remembers
    // (another process may have replaced the tokens).
    void reloadSecrets() { m_secrets->forgetRemembered(); }
    // The lock file of a token refresh shared with other processes; empty when none can share it.
    [[nodiscard]] QString refreshLockPath() const { return m_secrets->refreshLockPath(); }
    // The key/value store, opened with one retry after a format error.
    std::shared_ptr<KeyValueStore> prefs();

private:
    QCoro::Task<std::optional<QString>> readAndMigrateSecret(QString key, std::shared_ptr<KeyValueStore> prefs = {});
    QCoro::Task<LocalDeviceIdentity> getOrCreateIdentity(QString publicKeyKey, QString privateKeyKey);

    std::shared_ptr<PlatformSecretStore> m_secrets;
    PrefsOpener m_obtainPrefs;
    std::function<void()> m_recoverPrefs;
    InstallationMarker m_marker;
    // First-time creation must hand both callers the same pair.
    SingleFlight<LocalDeviceIdentity> m_localIdentityFlight;
    SingleFlight<LocalDeviceIdentity> m_helperIdentityFlight;
};

} // namespace tarnvale
