#include "core/storage/key_value_store.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace tarnvale {

namespace {
// Keys are ours alone; keep QSettings from reading "/" as a group separator.
QString storedKey(const QString &key) {
    QString k = key;
    return k.replace(QLatin1Char('/'), QStringLiteral("%2F"));
}
} // namespace

KeyValueStore::KeyValueStore(const QString &path)
    : m_settings(std::make_unique<QSettings>(path, QSettings::IniFormat)) {
    if (m_settings->status() == QSettings::FormatError) {
        throw KeyValueStoreFormatError(path);
    }
}

std::shared_ptr<KeyValueStore> KeyValueStore::processWide() {
    // Kept for the life of the process: one parsed copy of the file, not one per call.
    static std::shared_ptr<KeyValueStore> shared;
    static QString sharedPath;
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    const QString path = dir + QStringLiteral("/prefs.ini");
    if (shared && sharedPath == path) {
        return shared;
    }
    QDir().mkpath(dir);
    auto store = std::make_shared<KeyValueStore>(path);
    shared = store;
    sharedPath = path;
    return store;
}

std::optional<QString> KeyValueStore::getString(const QString &key) const {
    const QVariant value = m_settings->value(storedKey(key));
    if (!value.isValid()) {
        return std::nullopt;
    }
    return value.toString();
}

QStringList KeyValueStore::keys() const {
    QStringList keys;
    for (QString key : m_settings->allKeys()) {
        keys.append(key.replace(QStringLiteral("%2F"), QStringLiteral("/")));
    }
    return keys;
}

std::optional<qint64> KeyValueStore::getInt(const QString &key) const {
    const QVariant value = m_settings->value(storedKey(key));
    bool ok = false;
    const qint64 number = value.toLongLong(&ok);
    return value.isValid() && ok ? std::optional(number) : std::nullopt;
}

std::optional<bool> KeyValueStore::getBool(const QString &key) const {
    const QVariant value = m_settings->value(storedKey(key));
    if (!value.isValid()) {
        return std::nullopt;
    }
    const QString text = value.toString();
    if (text == QStringLiteral("true")) {
        return true;
    }
    if (text == QStringLiteral("false")) {
        return false;
    }
    return std::nullopt;
}

bool KeyValueStore::contains(const QString &key) const { return m_settings->contains(storedKey(key)); }

void KeyValueStore::setString(const QString &key, const QString &value) { write(key, value); }

void KeyValueStore::setInt(const QString &key, qint64 value) { write(key, value); }

void KeyValueStore::setBool(const QString &key, bool value) { write(key, value); }

void KeyValueStore::remove(const QString &key) { write(key, std::nullopt); }

void KeyValueStore::reload() {
    // A sync with nothing pending only reads the file again when it changed.
    m_settings->sync();
}

void KeyValueStore::write(const QString &key, const std::optional<QVariant> &value) {
    // QSettings keeps an error status once it has one: start from a fresh object so that this
    // write reports its own outcome.
    if (m_settings->status() != QSettings::NoError) {
        m_settings = std::make_unique<QSettings>(m_settings->fileName(), QSettings::IniFormat);
    }
    const QString stored = storedKey(key);
    // Storing what is there already would still rewrite the file; the heartbeat stores this
    // machine's device on every tick.
    const QVariant current = m_settings->value(stored);
    if (value ? current.isValid() && current.toString() == value->toString() : !current.isValid()) {
        return;
    }
    if (value) {
        m_settings->setValue(stored, *value);
    } else {
        m_settings->remove(stored);
    }
    m_settings->sync();
    if (m_settings->status() != QSettings::NoError) {
        throw KeyValueStoreWriteError(m_settings->fileName());
    }
}

std::shared_ptr<KeyValueStore> openPrefs(const PrefsOpener &obtain, const std::function<void()> &recover) {
    try {
        return obtain();
    } catch (const KeyValueStoreFormatError &) {
        if (recover) {
            recover();
        }
        return obtain();
    }
}

} // namespace tarnvale
