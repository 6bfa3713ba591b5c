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

} // namespace tarnvale::helper
