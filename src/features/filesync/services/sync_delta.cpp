#include "features/filesync/services/sync_delta.h"

namespace tarnvale::filesync {

QString relativePathOf(const QString &file, const QString &phonePath) {
    QString relative = file;
    if (const qsizetype at = phonePath.isEmpty() ? -1 : relative.indexOf(phonePath); at >= 0) {
        relative.remove(at, phonePath.size());
    }
    // A backslash is an ordinary character of a Linux file name, never a separator: "a\\b.jpg"
    // and "a/b.jpg" are two files and keep two keys.
    if (relative.startsWith(u'/')) {
        relative.remove(0, 1);
    }
    return relative;
}

QString fileKey(const QString &relativePath, const QString &deviceName) {
    return deviceName.isEmpty() ? relativePath : deviceName + u'/' + relativePath;
}

QList<LocalFileEntry> computeDelta(const QList<LocalFileEntry> &local, const QHash<QString, RemoteFileEntry> &remote,
                                   const QString &phonePath, const QString &deviceName,
                                   const QHash<QString, SentFile> &sent) {
    QList<LocalFileEntry> uploads;
    for (const LocalFileEntry &entry : local) {
        const QString key = fileKey(relativePathOf(entry.file, phonePath), deviceName);
        const auto held = remote.constFind(key);
        const qint64 modified = entry.modified.toMSecsSinceEpoch();
        // A copy of the same time but another size is a torn or partial write, not this file.
        if (held == remote.constEnd() || held->mtimeMs < modified ||
            (held->mtimeMs == modified && held->size != entry.size)) {
            uploads.append(entry);
            continue;
        }
        // Content can change under an older time (cp -p, an unpacked archive, a wrong clock, a
        // rewrite keeping time and size). While the host still holds what this machine sent, a
        // local file that is no longer that one is the newer version.
        const auto record = sent.constFind(key);
        if (record != sent.constEnd() && held->size == record->size && held->mtimeMs == record->mtimeMs &&
            SentFile{entry.size, modified, entry.inode, entry.changedNs} != *record) {
            uploads.append(entry);
        }
    }
    return uploads;
}

} // namespace tarnvale::filesync
