#include "features/filesync/services/local_scan.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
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

LocalFileEntry entryOf(const QString &path, const struct stat &info) {
    return LocalFileEntry{path, static_cast<qint64>(info.st_size),
                          QDateTime::fromMSecsSinceEpoch(mtimeMs(info), Qt::UTC), static_cast<qint64>(info.st_ino),
                          changedNs(info)};
}

unsigned char typeOf(const struct stat &info) {
    if (S_ISDIR(info.st_mode)) {
        return DT_DIR;
    }
    return S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
}

struct Walker {
    bool fullScan;
    std::optional<qint64> since;
    const QHash<QString, qint64> &loaded;
    qsizetype rootLength = 0;
    LocalScan scan;

    QString below(const QByteArray &path) const { return displayName(path.mid(rootLength + 1)); }

    // Opens each directory relative to its parent's descriptor and looks at entries relative to
    // it: no path is resolved twice, and 100,000 files stay a fraction of a dry rsync's time.
    void walk(int parentFd, const char *name, const QByteArray &directory, bool isRoot) {
        // The chosen folder is followed when it is a link (~/Pictures -> /mnt/data/Pictures);
        // nothing below it is.
        const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (isRoot ? 0 : O_NOFOLLOW));
        struct stat info {};
        if (fd < 0 || ::fstat(fd, &info) != 0) {
            const int error = errno;
            if (fd >= 0) {
                ::close(fd);
            }
            if (isRoot) {
                scan.rootError = error == ENOTDIR ? QStringLiteral("it is not a folder") : qt_error_string(error);
            } else if (error != ENOENT && error != ENOTDIR && error != ELOOP) {
                // (gone, or no longer a folder since it was listed: nothing of it to read)
                scan.unreadable.append(below(directory) + u'/');
            }
            return; // not recorded: the next run lists it again
        }
        const QString key = QString::fromUtf8(directory);
        const qint64 time = mtimeMs(info);
        const bool sameTime = !fullScan && loaded.value(key, -1) == time;
        // In an unchanged directory only its subdirectories are looked for: a new file changes
        // its own directory's time, not its parents'.
        const bool namesOnly = sameTime && !isRoot;
        // In a directory whose entries changed, a file of any time may be new under its name (a
        // rename or move keeps the file's time): all of them go to the host comparison.
        const bool byTime = sameTime && isRoot;
        DIR *dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            if (isRoot) {
                scan.rootError = qt_error_string(errno);
            } else {
                scan.unreadable.append(below(directory) + u'/');
            }
            return;
        }
        const int dirFd = ::dirfd(dir);
        bool whole = true;
        for (;;) {
            errno = 0;
            const dirent *entry = ::readdir(dir);
            if (!entry) {
                if (errno != 0) {
                    whole = false;
                    scan.unreadable.append(below(directory) + u'/');
                }
                break;
            }
            const size_t length = std::strlen(entry->d_name);
            if ((length == 1 && entry->d_name[0] == '.') || (length == 2 && std::strcmp(entry->d_name, "..") == 0)) {
                continue;
            }
            unsigned char type = entry->d_type;
            // Most entries of an unchanged directory are files: passed over without a look-up.
            if (namesOnly && type == DT_REG && isValidUtf8(entry->d_name, length)) {
                continue;
            }
            QByteArray path = directory;
            path.append('/').append(entry->d_name, qsizetype(length));
            struct stat child {};
            bool statDone = false;
            if (!namesOnly || type == DT_UNKNOWN) {
                if (::fstatat(dirFd, entry->d_name, &child, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno != ENOENT) { // removed since the listing: not an error
                        whole = false;
                        scan.unreadable.append(below(path));
                    }
                    continue;
                }
                type = typeOf(child);
                statDone = true;
            }
            if (type != DT_DIR && type != DT_REG) {
                continue; // links and special files are not backed up
            }
            if (!isValidUtf8(entry->d_name, length)) {
                // The agent's paths are text: such a name (and, for a folder, all it holds)
                // cannot be sent, and the run says so every time.
                scan.unsendable.append(below(path) + (type == DT_DIR ? QStringLiteral("/") : QString()));
                continue;
            }
            if (type == DT_DIR) {
                walk(dirFd, entry->d_name, path, false);
                continue;
            }
            if (namesOnly || !statDone) {
                continue;
            }
            if (byTime && since && mtimeMs(child) <= *since) {
                continue;
            }
            scan.files.append(entryOf(QString::fromUtf8(path), child));
        }
        ::closedir(dir);
        if (whole) {
            scan.directoryMtimes.insert(key, time);
        }
    }
};

} // namespace

bool isValidUtf8(const char *bytes, size_t length) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes);
    const unsigned char *end = p + length;
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int more = 0;
        char32_t value = 0;
        char32_t least = 0;
        if ((c & 0xE0) == 0xC0) {
            more = 1, value = c & 0x1F, least = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2, value = c & 0x0F, least = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3, value = c & 0x07, least = 0x10000;
        } else {
            return false;
        }
        if (end - p <= more) {
            return false;
        }
        for (int i = 1; i <= more; ++i) {
            if ((p[i] & 0xC0) != 0x80) {
                return false;
            }
            value = (value << 6) | (p[i] & 0x3F);
        }
        if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return false;
        }
        p += more + 1;
    }
    return true;
}

QString displayName(const QByteArray &bytes) {
    QString shown;
    qsizetype i = 0;
    while (i < bytes.size()) {
        // The longest well-formed character at i, else one byte shown as \xNN.
        qsizetype taken = 0;
        for (qsizetype n = std::min<qsizetype>(4, bytes.size() - i); n >= 1; --n) {
            if (isValidUtf8(bytes.constData() + i, size_t(n))) {
                taken = n;
                break;
            }
        }
        if (taken > 0) {
            shown += QString::fromUtf8(bytes.constData() + i, taken);
            i += taken;
        } else {
            shown += QStringLiteral("\\x") + QString::number(static_cast<unsigned char>(bytes[i]), 16).toUpper().rightJustified(2, u'0');
            ++i;
        }
    }
    return shown;
}

std::optional<LocalFileEntry> scanFile(const QString &path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return entryOf(path, info);
}

LocalScan enumerateLocalFiles(const QString &root, bool fullScan, std::optional<qint64> lastSuccessfulScanMs,
                              const QHash<QString, qint64> &loadedDirectoryMtimes) {
    QString start = root;
    while (start.size() > 1 && start.endsWith(u'/')) {
        start.chop(1);
    }
    const QByteArray encoded = QFile::encodeName(start);
    // Directories no longer there drop out: every one that is gets visited and recorded anew.
    Walker walker{fullScan, lastSuccessfulScanMs, loadedDirectoryMtimes, encoded.size(), {}};
    walker.walk(AT_FDCWD, encoded.constData(), encoded, true);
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
    return sentFileOf(info);
}

SentFile sentFileOf(const struct stat &info) {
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
