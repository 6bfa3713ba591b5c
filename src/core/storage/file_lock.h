#pragma once

#include <QString>

#include <memory>

namespace tarnvale {

// The per-user directory of lock files that every process of this user finds: under
// XDG_RUNTIME_DIR, else in the app's data directory.
QString userLockDirectory();

// An exclusive flock on a lock file, shared by every process of this user that opens the same
// file, held until the object goes (or its process ends). Two objects of one process on the
// same file exclude each other as well.
class FileLock {
public:
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    // Tries once and gives none while someone else holds the lock; with `wait`, blocks until it
    // is free (only for locks that are held for a moment). A missing directory is made 0700; a
    // directory of another user's, or one that others may write to, is refused. Raises
    // std::runtime_error naming the path and the reason.
    static std::unique_ptr<FileLock> take(const QString &path, bool wait = false);

private:
    explicit FileLock(int fd) : m_fd(fd) {}
    int m_fd;
};

} // namespace tarnvale
