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

struct Walker {
    bool fullScan;
    std::optional<qint64> since;
    const QHash<QString, qint64> &loaded;
    LocalScan scan;

    void walk(const QString &directory, bool isRoot) {
        struct stat info {};
        const QByteArray encoded = QFile::encodeName(directory);
        if (::lstat(encoded.constData(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            return;
        }
        const qint64 time = mtimeMs(info);
        const bool unchanged = !fullScan && !isRoot && loaded.value(directory, -1) == time;
        scan.directoryMtimes.insert(directory, time);
        if (unchanged) {
            return;
        }
        DIR *dir = ::opendir(encoded.constData());
        if (!dir) {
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
                if (!fullScan && since && modified <= *since) {
                    continue;
                }
                scan.files.append(
                    LocalFileEntry{path, static_cast<qint64>(child.st_size), QDateTime::fromMSecsSinceEpoch(modified, Qt::UTC)});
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

int autoClear(const QList<LocalFileEntry> &files, const QHash<QString, RemoteFileEntry> &freshTree,
              const QString &phonePath, const QString &deviceName, const QDateTime &cutOff) {
    int cleared = 0;
    for (const LocalFileEntry &file : files) {
        if (file.modified >= cutOff) {
            continue;
        }
        const auto held = freshTree.constFind(fileKey(relativePathOf(file.file, phonePath), deviceName));
        if (held == freshTree.constEnd() || held->size != file.size || held->mtimeMs < file.modified.toMSecsSinceEpoch()) {
            continue;
        }
        if (QFile::remove(file.file)) {
            ++cleared;
        }
    }
    return cleared;
}

} // namespace tarnvale::filesync
