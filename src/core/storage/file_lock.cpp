/*
 * Takes an exclusive flock on a file after making sure that its directory is private to the
 * effective user. The checks run before the lock file is opened or created, so nothing is left
 * behind in a refused directory. The descriptor then passes to the FileLock, whose lifetime is the
 * lock's.
 */
#include "core/storage/file_lock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvale {

namespace {

[[noreturn]] void refuseLock(const QString &path, const QString &why) {
    throw std::runtime_error(QStringLiteral("Cannot lock %1: %2").arg(path, why).toStdString());
}

QString reasonOf(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

QString userLockDirectory() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // A runtime directory that is named but does not exist is passed over for the data directory.
    if (!runtime.isEmpty() && QDir(runtime).exists()) {
        return runtime + QStringLiteral("/tarnvale");
    }
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/locks");
}

std::unique_ptr<FileLock> FileLock::take(const QString &path, bool wait) {
    const QString directory = QFileInfo(path).absolutePath();
    const QByteArray nativeDirectory = QFile::encodeName(directory);
    struct stat info {};
    // lstat does not follow a link, so a symbolic link in the directory's place fails the S_ISDIR
    // test below.
    if (::lstat(nativeDirectory.constData(), &info) != 0) {
        if (errno != ENOENT) {
            refuseLock(path, reasonOf(errno));
        }
        // EEXIST means another process made the directory first. The second lstat then fills info,
        // so the checks below cover that directory too.
        if (!QDir().mkpath(QFileInfo(directory).absolutePath()) ||
            (::mkdir(nativeDirectory.constData(), 0700) != 0 && errno != EEXIST) ||
            ::lstat(nativeDirectory.constData(), &info) != 0) {
            refuseLock(path, QStringLiteral("its directory cannot be made: %1").arg(reasonOf(errno)));
        }
    }
    // Whoever may write to the directory could hold the lock or put another file in its place.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 0022) != 0) {
        refuseLock(
            path,
            QStringLiteral("%1 is not a directory of user %2 that only it may change").arg(directory).arg(::geteuid()));
    }
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        refuseLock(path, reasonOf(errno));
    }
    int locked = 0;
    do {
        locked = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            return nullptr;
        }
        refuseLock(path, reasonOf(error));
    }
    return std::unique_ptr<FileLock>(new FileLock(fd));
}

FileLock::~FileLock() {
    ::close(m_fd); // ends the flock
}

} // namespace tarnvale
