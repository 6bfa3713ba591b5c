#include "run_lock.h"

#include "files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tarnvale::helper {

Result<std::unique_ptr<RunLock>> RunLock::acquire(const std::string &dir, std::chrono::milliseconds wait)
{
    const std::string path = dir + "/" + kFileName;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
        if (auto err = ensurePrivateDirectory(dir)) return Error("lock " + path + ": " + err->text());
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != ENOENT) return Error("lock " + path + ": " + std::strerror(errno));
        if (fd >= 0) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                // The holder before us removes the file as it releases it: only the file that is
                // still at the path is the lock.
                struct stat held {}, current {};
                if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &current) == 0 && held.st_dev == current.st_dev &&
                    held.st_ino == current.st_ino)
                    return std::unique_ptr<RunLock>(new RunLock(dir, fd));
                ::close(fd);
                continue;
            }
            const int err = errno;
            ::close(fd);
            if (err != EWOULDBLOCK && err != EINTR) return Error("lock " + path + ": " + std::strerror(err));
        }
        // ENOENT: the directory went with the last holder's release; it is made again above.
        if (std::chrono::steady_clock::now() >= deadline)
            return Error("another run of the helper still holds " + path + " after " +
                         std::to_string(wait.count()) + " ms");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

RunLock::~RunLock()
{
    ::unlink((dir_ + "/" + kFileName).c_str());
    ::rmdir(dir_.c_str()); // only when nothing else is kept there
    ::close(fd_);
}

} // namespace tarnvale::helper
