#include "features/filesync/services/local_scan.h"

#include <QFile>

#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvale::filesync {

namespace {

qint64 mtimeMs(const struct stat &info) {
    return static_cast<qint64>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
}

qint64 changedNs(const struct stat &info) {
    return static_cast<qint64>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
}

struct Walker {
    bool fullScan;
    std::optional<qint64> since;
    const QHash<QString, qint64> &loaded;
    LocalScan scan;

    void walk(const QString &directory, bool isRoot) {
        struct stat info {};
        const QByteArray encoded = QFile::encodeName(directory);
        // The chosen folder is followed when it is a link (~/Pictures -> /mnt/data/Pictures);
        // nothing below it is.
        const int statted = isRoot ? ::stat(encoded.constData(), &info) : ::lstat(encoded.constData(), &info);
        if (statted != 0 || !S_ISDIR(info.st_mode)) {
            if (isRoot) {
                scan.rootError = statted != 0 ? qt_error_string(errno) : QStringLiteral("it is not a folder");
            }
            return;
        }
        const qint64 time = mtimeMs(info);
        const bool sameTime = !fullScan && loaded.value(directory, -1) == time;
        const bool unchanged = sameTime && !isRoot;
        // In a directory whose entries changed, a file of any time may be new under its name (a
        // rename or move keeps the file's time): all of them go to the host comparison.
        const bool byTime = sameTime && isRoot;
        scan.directoryMtimes.insert(directory, time);
        if (unchanged) {
            return;
        }
        DIR *dir = ::opendir(encoded.constData());
        if (!dir) {
            if (isRoot) {
                scan.rootError = qt_error_string(errno);
            }
            return;
        }
        while (dirent *entry = ::readdir(dir)) {
            const QString name = QFile::decodeName(entry->d_name);
            if (name == QStringLiteral(".") || name == QStringLiteral("..")) {
                continue;
            }
            const QString path = directory + u'/' + name;
            struct stat child {};
            if (::lstat(QFile::encodeName(path).constData(), &child) != 0) {
                continue;
            }
            if (S_ISDIR(child.st_mode)) {
                walk(path, false);
            } else if (S_ISREG(child.st_mode)) {
                const qint64 modified = mtimeMs(child);
                if (byTime && since && modified <= *since) {
                    continue;
                }
                scan.files.append(LocalFileEntry{path, static_cast<qint64>(child.st_size),
                                                 QDateTime::fromMSecsSinceEpoch(modified, Qt::UTC),
                                                 static_cast<qint64>(child.st_ino), changedNs(child)});
            }
        }
        ::closedir(dir);
    }
};

} // namespace

LocalScan enumerateLocalFiles(const QString &root, bool fullScan, std::optional<qint64> lastSuccessfulScanMs,
                              const QHash<QString, qint64> &loadedDirectoryMtimes) {
    Walker walker{fullScan, lastSuccessfulScanMs, loadedDirectoryMtimes, {}};
    if (!fullScan) {
        walker.scan.directoryMtimes = loadedDirectoryMtimes; // skipped directories keep their entries
    }
    QString start = root;
    while (start.size() > 1 && start.endsWith(u'/')) {
        start.chop(1);
    }
    walker.walk(start, true);
    return walker.scan;
}

SentFile sentFileOf(const LocalFileEntry &file) {
    return SentFile{file.size, file.modified.toMSecsSinceEpoch(), file.inode, file.changedNs};
}

std::optional<SentFile> currentFileOf(const QString &path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return SentFile{static_cast<qint64>(info.st_size), mtimeMs(info), static_cast<qint64>(info.st_ino), changedNs(info)};
}

QStringList autoClear(const QList<LocalFileEntry> &files, const QHash<QString, RemoteFileEntry> &freshTree,
                      const QHash<QString, SentFile> &sent, const QString &phonePath, const QString &deviceName,
                      const QDateTime &cutOff, const std::function<bool()> &stop) {
    QStringList cleared;
    const qint64 cutOffMs = cutOff.toMSecsSinceEpoch();
    for (const LocalFileEntry &file : files) {
        if (stop && stop()) {
            break;
        }
        const QString key = fileKey(relativePathOf(file.file, phonePath), deviceName);
        const auto record = sent.constFind(key);
        if (record == sent.constEnd() || record->mtimeMs >= cutOffMs) {
            continue; // never sent from here, or not old enough
        }
        // The host must hold what was sent: a copy of another size or time came from elsewhere.
        const auto held = freshTree.constFind(key);
        if (held == freshTree.constEnd() || held->size != record->size || held->mtimeMs != record->mtimeMs) {
            continue;
        }
        // Looked at again right before deleting: the scan may be minutes old, and anything done to
        // the file since it was sent (a write, a time change, a rename over it) keeps it.
        if (currentFileOf(file.file) != std::optional(*record)) {
            continue;
        }
        if (QFile::remove(file.file)) {
            cleared.append(key);
        }
    }
    return cleared;
}

} // namespace tarnvale::filesync
