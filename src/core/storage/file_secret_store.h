#pragma once

#include "core/async/clock.h"
#include "core/storage/platform_secret_store.h"
#include "core/storage/private_file.h"

#include <QHash>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tarnvale {

// Secrets in one JSON file that only its owner may read or change, for machines without a
// Secret Service (a server). Every read looks at the file, so separate commands of the same
// program see each other's writes; its content is parsed again only when the file changed. The file and its directory must belong to this user and be
// closed to everyone else; anything else is refused, never repaired.
class FileSecretStore final : public PlatformSecretStore {
public:
    // `clock` tells how long ago the file changed (the system's clock when none is given).
    explicit FileSecretStore(QString path, std::shared_ptr<const Clock> clock = {});

    // Why `path` may not hold secrets (its directory or the file is open to others, belongs to
    // another user or is a link); nothing when it is fit or does not exist yet in a fit directory.
    static std::optional<QString> unfitReason(const QString &path);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;
    void forgetRemembered() override { m_parsed.reset(); }
    // Beside the file, in its private directory.
    [[nodiscard]] QString refreshLockPath() const override { return m_path + QStringLiteral(".refresh.lock"); }

    [[nodiscard]] const QString &path() const { return m_path; }

private:
    // Raise SecretStoreError naming the file (never a value).
    [[nodiscard]] QHash<QString, QString> load() const;
    void save(const QHash<QString, QString> &values) const;
    // Loads the file, lets `change` edit the values (true: they changed) and saves them, as one
    // step for every process on the file: a writer never loses a key another one just wrote.
    void update(const std::function<bool(QHash<QString, QString> &)> &change);

    QString m_path;
    std::shared_ptr<const Clock> m_clock;
    // The content last read and the stamp of the file it came from.
    mutable std::optional<std::pair<FileStamp, QHash<QString, QString>>> m_parsed;
};

} // namespace tarnvale
