#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace tarnvale {

// The store file exists but cannot be read.
class KeyValueStoreFormatError : public std::runtime_error {
public:
    explicit KeyValueStoreFormatError(const QString &path)
        : std::runtime_error("FormatException: unreadable settings file " + path.toStdString()) {}
};

// A change could not be written to the store file.
class KeyValueStoreWriteError : public std::runtime_error {
public:
    explicit KeyValueStoreWriteError(const QString &path)
        : std::runtime_error("FileSystemException: cannot write settings file " + path.toStdString()) {}
};

// The per-user store of strings, integers and booleans under string keys (an INI file).
class KeyValueStore {
public:
    // Throws KeyValueStoreFormatError when the file cannot be parsed.
    explicit KeyValueStore(const QString &path);

    // The store every part of this process shares, in the user's config directory.
    static std::shared_ptr<KeyValueStore> processWide();

    [[nodiscard]] std::optional<QString> getString(const QString &key) const;
    [[nodiscard]] std::optional<qint64> getInt(const QString &key) const;
    [[nodiscard]] std::optional<bool> getBool(const QString &key) const;
    [[nodiscard]] bool contains(const QString &key) const;
    // Every key of the store, as the callers wrote them.
    [[nodiscard]] QStringList keys() const;

    // Writes go to disk at once; each throws KeyValueStoreWriteError when the file cannot be
    // written.
    void setString(const QString &key, const QString &value);
    void setInt(const QString &key, qint64 value);
    void setBool(const QString &key, bool value);
    void remove(const QString &key);

    // Takes in what other processes wrote to the file since it was last read.
    void reload();

    [[nodiscard]] QString path() const { return m_settings->fileName(); }

private:
    void write(const QString &key, const std::optional<QVariant> &value);
    std::unique_ptr<QSettings> m_settings;
};

using PrefsOpener = std::function<std::shared_ptr<KeyValueStore>()>;

// Obtains the store; an unreadable file gets one recovery attempt and a second try, any other
// failure goes to the caller.
std::shared_ptr<KeyValueStore> openPrefs(const PrefsOpener &obtain, const std::function<void()> &recover);

} // namespace tarnvale
