#pragma once

#include <QString>

#include <optional>

#include <sys/stat.h>

namespace tarnvale {

// Which file a path names and when it last changed: the same stamp later means the file was
// not written, replaced or re-moded in between (each of those moves its change time or inode).
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    mode_t mode = 0;
    struct timespec changed {};

    static FileStamp of(const struct stat &info);
    bool operator==(const FileStamp &other) const;
};

// The stamp of what `path` names itself (a link is not followed); none when it is missing.
std::optional<FileStamp> fileStampOf(const QString &path);

// Writes `text` to `path` for this user alone: created 0600 (or an older, wider file narrowed),
// never through a symbolic link, replaced in place and flushed to disk. Its directory is made
// when missing. Raises std::runtime_error naming the path and the system's reason. Returns the
// stamp of the written file.
FileStamp writePrivateFile(const QString &path, const QString &text);

} // namespace tarnvale
