#include "files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvale::helper {

Result<std::string> readRegularFile(const std::string &path, std::size_t maxSize, bool *missing)
{
    if (missing != nullptr) *missing = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT && missing != nullptr) *missing = true;
        if (err == ELOOP) return Error("not a regular file");
        return Error(std::strerror(err));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return Error("not a regular file");
    const std::string tooLarge = "larger than " + std::to_string(maxSize) + " bytes";
    if (static_cast<unsigned long long>(st.st_size) > maxSize) return Error(tooLarge);

    std::string text;
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error(std::strerror(errno));
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // The file may grow while it is read.
        if (text.size() > maxSize) return Error(tooLarge);
    }
    return text;
}

Status ensurePrivateDirectory(const std::string &path)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Error(path + ": " + std::strerror(errno));
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Error(path + ": not a directory");
    struct stat st {};
    Status result;
    if (::fstat(fd, &st) != 0) {
        result = Error(path + ": " + std::strerror(errno));
    } else if (st.st_uid != ::geteuid()) {
        result = Error(path + ": owned by another user");
    } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        result = Error(path + ": " + std::strerror(errno));
    }
    ::close(fd);
    return result;
}

Status writePrivateFile(const std::string &path, const std::string &text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Error(path + ": " + std::strerror(errno));
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return Error(path + ": " + std::strerror(err));
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return Error(path + ": " + std::strerror(errno));
    return std::nullopt;
}

} // namespace tarnvale::helper
