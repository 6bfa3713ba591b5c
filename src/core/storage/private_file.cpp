/*
 * Writes text to files that only the user can access, and identifies the state of a file by a
 * stamp built from its stat data. writePrivateFile creates the directory, opens the file, narrows
 * its mode, writes, flushes and closes, then returns a stamp that a caller can compare with a
 * later fileStampOf. Failures while writing leave through throwFileError, while fileStampOf
 * answers with nothing.
 */
#include "core/storage/private_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvale {

namespace {

[[noreturn]] void throwFileError(const QString &path, int error) {
    throw std::runtime_error(QStringLiteral("Cannot write %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error))).toStdString());
}

} // namespace

FileStamp FileStamp::of(const struct stat &info) {
    return FileStamp{info.st_dev, info.st_ino, info.st_size, info.st_mode, info.st_ctim};
}

bool FileStamp::operator==(const FileStamp &other) const {
    return device == other.device && inode == other.inode && size == other.size && mode == other.mode &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

std::optional<FileStamp> fileStampOf(const QString &path) {
    struct stat info {};
    // Any lstat failure gives no stamp, not just a missing file.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        return std::nullopt;
    }
    return FileStamp::of(info);
}

FileStamp writePrivateFile(const QString &path, const QString &text) {
    const QString directory = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(directory)) {
        throwFileError(directory, errno != 0 ? errno : EACCES);
    }
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throwFileError(path, errno);
    }
    struct stat info {};
    // The mode given to open applies only to a file it creates, so an existing one keeps its bits
    // until here: 0644 & 0700 gives 0600, 0755 gives 0700.
    if (::fstat(fd, &info) == 0 && (info.st_mode & 077) != 0) {
        ::fchmod(fd, info.st_mode & 0700); // an older, wider file is narrowed, never the reverse
    }
    const QByteArray bytes = text.toUtf8();
    qsizetype written = 0;
    // One write may accept only part of the bytes, so each pass resumes at the count so far. Empty
    // text skips the loop and leaves the file truncated.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // Saved first, since close may overwrite errno.
            const int error = errno;
            ::close(fd);
            throwFileError(path, error);
        }
        written += n;
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        throwFileError(path, error);
    }
    struct stat writtenInfo {};
    // Taken from the open descriptor after the last write, so the stamp describes this very file
    // even if the path is replaced meanwhile.
    const int stamped = ::fstat(fd, &writtenInfo);
    const int stampError = errno;
    if (::close(fd) != 0) {
        throwFileError(path, errno);
    }
    if (stamped != 0) {
        throwFileError(path, stampError);
    }
    return FileStamp::of(writtenInfo);
}


} // namespace tarnvale
