#pragma once

#include "core/storage/secure_storage.h"

#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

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

// Tells whether a file was written since the watch began. The key/value store replaces its file
// whole on every write; a hard link keeps the first inode alive, so a new file always has
// another inode (a freed number could otherwise come back).
class RewriteWatch {
public:
    explicit RewriteWatch(const QString &path)
        : m_path(QFile::encodeName(path)), m_held(QFile::encodeName(path + QStringLiteral(".watched"))) {
        ::unlink(m_held.constData());
        m_valid = ::link(m_path.constData(), m_held.constData()) == 0;
    }
    ~RewriteWatch() { ::unlink(m_held.constData()); }
    RewriteWatch(const RewriteWatch &) = delete;
    RewriteWatch &operator=(const RewriteWatch &) = delete;

    [[nodiscard]] bool valid() const { return m_valid; }
    [[nodiscard]] bool rewritten() const {
        struct stat now {};
        struct stat held {};
        return ::stat(m_path.constData(), &now) != 0 || ::stat(m_held.constData(), &held) != 0 ||
               now.st_ino != held.st_ino;
    }

private:
    QByteArray m_path;
    QByteArray m_held;
    bool m_valid = false;
};

} // namespace tarnvale::testing
