/*
 * Reads files whose path may lead to something unexpected, and creates the helper's private
 * directories and files. The plain reader opens first and then checks the descriptor, so the check
 * and the read concern the same object whatever happens to the path. The timed reader forks a
 * child that runs the plain reader and sends its result through a pipe, while the parent polls
 * that pipe against a deadline and kills the child when time runs out. The directory function also
 * opens before it checks.
 */
#include "files.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnvale::helper {

Result<std::string> readRegularFile(const std::string &path, std::size_t maxSize, bool *missing)
{
    if (missing != nullptr) *missing = false;
    // O_NONBLOCK lets the open of a FIFO with no writer return at once instead of waiting,
    // O_NOCTTY keeps a terminal at this path from becoming the controlling terminal, and
    // O_NOFOLLOW turns a link as the last component into ELOOP.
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
    // Refuses early by the reported size. With a limit of 10, a file of 10 bytes passes and one of
    // 11 does not.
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

namespace {

// A write to a pipe may take just part of the data, so the pointer and the remaining size move on
// by what was accepted until nothing is left.
bool writeAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Kills a reader that missed its deadline and reaps it if it dies soon; one stuck in a wait
// even SIGKILL cannot end is left to init when the helper exits.
void killReader(pid_t pid)
{
    ::kill(pid, SIGKILL);
    // A pidfd becomes readable when its process exits, which gives a wait of up to 100 ms without
    // a signal handler. If the call fails, the wait is skipped and the single waitpid below still
    // tries once.
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidFd >= 0) {
        pollfd p{pidFd, POLLIN, 0};
        while (::poll(&p, 1, 100) < 0 && errno == EINTR) {
        }
        ::close(pidFd);
    }
    int ws = 0;
    ::waitpid(pid, &ws, WNOHANG);
}

} // namespace

Result<std::string> readRegularFileWithin(const std::string &path, std::size_t maxSize,
                                          std::chrono::milliseconds timeout)
{
    using Clock = std::chrono::steady_clock;
    // Taken before the fork, so the time spent starting the child counts too. The steady clock is
    // not moved by changes to the system time.
    const auto deadline = Clock::now() + timeout;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Error(std::strerror(errno));
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return Error(std::strerror(err));
    }
    if (pid == 0) {
        // The reader: one tag byte ('+' the content follows, '!' an error text follows).
        ::close(pipeFds[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const auto text = readRegularFile(path, maxSize);
        const char tag = text.ok() ? '+' : '!';
        const std::string &body = text.ok() ? text.value() : text.error().text();
        // The tag goes first because the parent judges the answer by its first byte. `_exit` then
        // skips the exit handlers and stream buffers inherited from the parent, which would
        // otherwise run or be flushed twice.
        const bool written = writeAll(pipeFds[1], &tag, 1) && writeAll(pipeFds[1], body.data(), body.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipeFds[1]);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{pipeFds[0]};

    // The tag, the content and an error text at most; more means something else wrote.
    const std::size_t cap = maxSize > std::numeric_limits<std::size_t>::max() - 4097 ? maxSize : maxSize + 4097;
    std::string answer;
    char buf[4096];
    while (true) {
        // The cast drops fractions, so less than one whole millisecond left counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            killReader(pid);
            return Error("not read within " + std::to_string(timeout.count()) + " ms");
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        // Waiting in slices of at most 60000 ms keeps the value within poll's int argument. A
        // slice that ends without data, or a signal, leads back to the deadline check.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (ready < 0 && errno != EINTR) {
            const int err = errno;
            killReader(pid);
            return Error(std::strerror(err));
        }
        if (ready <= 0) continue;
        const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            killReader(pid);
            return Error(std::strerror(err));
        }
        // End of file comes when the child has gone, because the parent closed its own copy of the
        // write end before the loop.
        if (n == 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
        // For a limit of 1000 the cap is 5097 bytes, which leaves room for the tag and an error
        // text.
        if (answer.size() > cap) {
            killReader(pid);
            return Error("larger than " + std::to_string(maxSize) + " bytes");
        }
    }
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    // Content counts only if the child also exited with 0, since a child killed halfway would
    // leave a cut-off text behind a valid '+'. An error text is accepted without that condition.
    const bool clean = WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
    if (answer.empty() || (answer[0] != '+' && answer[0] != '!') || (answer[0] == '+' && !clean))
        return Error("the reading process ended without an answer");
    if (answer[0] == '!') return Error(answer.substr(1));
    return answer.substr(1);
}

Status ensurePrivateDirectory(const std::string &path)
{
    // EEXIST is no failure here: whatever already sits at the path is judged by the open and the
    // checks below.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Error(path + ": " + std::strerror(errno));
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Error(path + ": not a directory");
    struct stat st {};
    Status result;
    // Owner and mode are read and changed through the descriptor, so they belong to the directory
    // that was opened. The mask 077 picks the group and other bits: 0755 leaves 055 and is
    // narrowed, 0700 leaves 0 and stays untouched.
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
    // Some file systems, NFS among them, report a delayed write error only at close, so its result
    // decides success as well.
    if (::close(fd) != 0) return Error(path + ": " + std::strerror(errno));
    return std::nullopt;
}

} // namespace tarnvale::helper
