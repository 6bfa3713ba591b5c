#pragma once

#include <QHash>
#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace tarnvale {

// No protected back end is available: writes, and reads of keys the store does not hold, fail.
class SecretStoreNotConfigured : public std::runtime_error {
public:
    SecretStoreNotConfigured() : std::runtime_error("Protected secret storage is not configured.") {}
};

// The back end answered with an error other than "no back end".
class SecretStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The platform's protected store of strings by key; values survive restarts.
class PlatformSecretStore {
public:
    virtual ~PlatformSecretStore() = default;
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<> write(QString key, QString value) = 0;
    virtual QCoro::Task<> remove(QString key) = 0;
    // Reads after this go to the store itself (a store that remembers values forgets them).
    virtual void forgetRemembered() {}
    // The lock file that makes "refresh the tokens and store the new pair" one step for every
    // process that shares this store (a refresh token is single-use); empty when no other
    // process can reach the store.
    [[nodiscard]] virtual QString refreshLockPath() const { return {}; }
};

// Keeps values in memory. Unconfigured, it behaves like a platform without a protected back
// end: it never accepts a value and only answers for keys it was seeded with.
class InMemorySecretStore final : public PlatformSecretStore {
public:
    explicit InMemorySecretStore(bool configured = true, QHash<QString, QString> seed = {})
        : m_configured(configured), m_values(std::move(seed)) {}

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

    [[nodiscard]] const QHash<QString, QString> &values() const { return m_values; }

private:
    bool m_configured;
    QHash<QString, QString> m_values;
};

// The desktop Secret Service through QtKeychain, with the plain-file fallback switched off.
class KeychainSecretStore final : public PlatformSecretStore {
public:
    explicit KeychainSecretStore(QString service = QStringLiteral("tarnvale"));

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;
    // Per user and service, in the user's runtime directory (else the app's data directory).
    [[nodiscard]] QString refreshLockPath() const override;

private:
    QString m_service;
};

// Answers repeated reads from memory. The desktop store costs D-Bus round trips and the
// daemon's decryption on every read, and the signed-in app reads the same few keys for every
// request and every 3-second heartbeat. Writes and removals go through at once; failures are
// not remembered. Another process of the user may write too (the background schedule check
// refreshes the tokens): whoever finds its remembered tokens refused calls forgetRemembered().
class CachedSecretStore final : public PlatformSecretStore {
public:
    explicit CachedSecretStore(std::shared_ptr<PlatformSecretStore> backend);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;
    void forgetRemembered() override;
    [[nodiscard]] QString refreshLockPath() const override { return m_backend->refreshLockPath(); }

private:
    struct Known {
        QHash<QString, std::optional<QString>> values;
        // Bumped when a write or removal starts: a read or write in flight across another
        // change does not store what it has, which may be older than the store's value.
        quint64 changes = 0;
    };
    std::shared_ptr<PlatformSecretStore> m_backend;
    std::shared_ptr<Known> m_known = std::make_shared<Known>();
};

} // namespace tarnvale
