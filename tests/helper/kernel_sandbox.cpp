/*
 * Runs programs while capturing their output, and keeps a disposable machine of Linux namespaces
 * for them to run in. The constructor forks an outer process that unshares, and this one forks the
 * init that becomes PID 1 inside, mounts private file systems and copies the helper in; two pipes
 * carry errors back before the constructor returns. After that, exec enters the namespaces through
 * init's host PID and passes the command to capture, while sh, writeFile and readFile build on
 * exec. Killing init ends the sandbox, and reaping the outer process waits for that end.
 */
#include "kernel_sandbox.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnvale::helper::testing {

namespace {

// Loops because a pipe may deliver fewer bytes than asked for. End of file before len bytes is a
// failure, which is how a child that died without reporting is noticed.
bool readFull(int fd, void *buf, size_t len)
{
    auto *p = static_cast<char *>(buf);
    while (len > 0) {
        const ssize_t n = ::read(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// Feeds the input and drains both outputs in one poll loop, so a child that fills one pipe while
// the caller waits on another cannot block both for good. The status is 127 when the program
// cannot be executed.
ProcResult capture(const std::vector<std::string> &argv, const std::string &input)
{
    int inP[2], outP[2], errP[2];
    if (::pipe2(inP, O_CLOEXEC) != 0 || ::pipe2(outP, O_CLOEXEC) != 0 || ::pipe2(errP, O_CLOEXEC) != 0)
        return {-1, "", "pipe failed"};
    std::vector<char *> args;
    // The argument pointers lead into this copy, because execvp takes non-const strings; it must
    // not be resized once they are collected.
    std::vector<std::string> store = argv;
    for (auto &a : store) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(inP[0], 0);
        ::dup2(outP[1], 1);
        ::dup2(errP[1], 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(inP[0]);
    ::close(outP[1]);
    ::close(errP[1]);
    // A child that exits without reading its input would otherwise kill the test process with
    // SIGPIPE; ignored, the write just fails. This is set after the fork because an ignored signal
    // stays ignored across exec.
    struct sigaction ignore {}, saved{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved);
    size_t written = 0;
    int inFd = inP[1];
    // Closing at once gives the child end of file. With input, the pipe is made non-blocking
    // instead, so a write larger than the pipe's free space takes what fits.
    if (input.empty()) {
        ::close(inFd);
        inFd = -1;
    } else {
        ::fcntl(inFd, F_SETFL, O_NONBLOCK);
    }
    ProcResult r;
    int fds[2] = {outP[0], errP[0]};
    std::string *sinks[2] = {&r.out, &r.err};
    bool open[2] = {true, true};
    while (open[0] || open[1]) {
        pollfd p[3];
        // Maps a poll slot back to its stream: 0 is stdout, 1 stderr, 2 the input. With stdout
        // finished and input left, slot 0 holds stream 1 and slot 1 holds stream 2.
        int idx[3];
        nfds_t n = 0;
        for (int i = 0; i < 2; ++i)
            if (open[i]) {
                idx[n] = i;
                p[n++] = {fds[i], POLLIN, 0};
            }
        if (inFd >= 0) {
            idx[n] = 2;
            p[n++] = {inFd, POLLOUT, 0};
        }
        if (::poll(p, n, -1) < 0 && errno != EINTR) break;
        for (nfds_t k = 0; k < n; ++k) {
            // After an interrupted poll the zeros set above are still in place, so no descriptor
            // is touched and the loop polls again.
            if (p[k].revents == 0) continue;
            if (idx[k] == 2) {
                const ssize_t w = ::write(inFd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                if (w < 0 || written == input.size()) {
                    ::close(inFd);
                    inFd = -1;
                }
                continue;
            }
            char buf[4096];
            const ssize_t got = ::read(fds[idx[k]], buf, sizeof buf);
            if (got > 0) sinks[idx[k]]->append(buf, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR) open[idx[k]] = false;
        }
    }
    if (inFd >= 0) ::close(inFd);
    ::close(outP[0]);
    ::close(errP[0]);
    ::sigaction(SIGPIPE, &saved, nullptr);
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    // The shell convention: exit code 3 stays 3, death by SIGKILL (9) becomes 137.
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return r;
}

namespace {
// Copies an open file to `path` (mode 0755, its directory created); returns an errno.
int copyInto(int from, const std::string &path)
{
    const std::string dir = path.substr(0, path.rfind('/'));
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    const int to = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (to < 0) return errno;
    char buffer[65536];
    ssize_t n = 0;
    int err = 0;
    while ((n = ::read(from, buffer, sizeof buffer)) > 0) {
        if (::write(to, buffer, static_cast<size_t>(n)) != n) {
            err = errno ? errno : EIO;
            break;
        }
    }
    if (n < 0) err = errno;
    ::close(to);
    return err;
}
} // namespace

std::string trim(const std::string &s)
{
    const auto b = s.find_first_not_of(" \t\r\n");
    // Must come before the subtraction, which needs a real position. For " ab " b is 1 and the
    // last character is at 2, so 2 characters are kept.
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

const std::string &KernelSandbox::helperPath()
{
    // A function-local static is built on first use, which matters because kHelper is initialised
    // from it before main, in whatever order the translation units come.
    static const std::string path = "/run/tarnvale-sandbox/tarnvale_linux_helper";
    return path;
}

std::string KernelSandbox::unavailableReason()
{
    if (::geteuid() != 0) return "kernel tests need root (network, mount and PID namespaces)";
    struct stat st {};
    if (::stat("/dev/net/tun", &st) != 0 || !S_ISCHR(st.st_mode))
        return "kernel tests need /dev/net/tun for wireguard-go, and it is missing here";
    return {};
}

KernelSandbox::KernelSandbox()
{
    int toParent[2];
    int initReady[2];
    if (::pipe2(toParent, O_CLOEXEC) != 0 || ::pipe2(initReady, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    const pid_t outer = ::fork();
    if (outer == 0) {
        // Dies with the test process, which takes the whole sandbox with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int report[2] = {0, 0}; // {init pid, errno}
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            report[1] = errno;
            (void)!::write(toParent[1], report, sizeof report);
            ::_exit(1);
        }
        // unshare moves only later children into the new PID namespace, so a second fork is needed
        // to get its PID 1.
        const pid_t init = ::fork();
        if (init == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // Holds the first failure: each later step runs only while this is 0, so the reported
            // errno is that of the step that broke.
            int err = 0;
            // The build tree may itself live under /tmp or /run, which the private tmpfs
            // mounts hide: keep the helper open and copy it in once they are up.
            const int binary = ::open(TARNVALE_HELPER_PATH, O_RDONLY | O_CLOEXEC);
            if (binary < 0) err = errno;
            for (const char *dir : {"/var/lib", "/run", "/tmp"}) {
                if (err == 0 && ::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) err = errno;
            }
            if (err == 0) err = copyInto(binary, helperPath());
            if (binary >= 0) ::close(binary);
            // The inherited /proc still describes the host's processes; a new mount shows those of
            // this PID namespace.
            if (err == 0 && ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                err = errno;
            (void)!::write(initReady[1], &err, sizeof err);
            if (err != 0) ::_exit(1);
            ::close(initReady[1]);
            ::close(toParent[1]);
            // PID 1 of the sandbox: reap orphans until killed.
            while (true) {
                // Without children waitpid fails at once, and pause keeps the loop from spinning.
                // PID 1 must not return, or the namespace dies.
                if (::waitpid(-1, nullptr, 0) < 0 && errno == ECHILD) ::pause();
            }
        }
        int err = 0;
        ::close(initReady[1]);
        if (init < 0 || !readFull(initReady[0], &err, sizeof err)) err = init < 0 ? errno : EIO;
        // The outer process is still in the host's PID namespace itself, so this is the host PID
        // that nsenter and kill need.
        report[0] = init;
        report[1] = err;
        (void)!::write(toParent[1], report, sizeof report);
        int ws = 0;
        while (::waitpid(init, &ws, 0) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(toParent[1]);
    ::close(initReady[0]);
    ::close(initReady[1]);
    outerPid_ = outer;
    int report[2] = {0, 0};
    const bool got = readFull(toParent[0], report, sizeof report);
    ::close(toParent[0]);
    if (!got || report[1] != 0 || report[0] <= 0) {
        error_ = std::string("cannot create network/mount/PID namespaces: ") +
                 (got ? std::strerror(report[1]) : "no report from the sandbox");
        if (report[0] > 0) ::kill(report[0], SIGKILL);
        return;
    }
    // Set before the first exec, which targets this PID, and taken back if the loopback device
    // cannot be brought up, so that ok() is false.
    initPid_ = report[0];
    auto lo = exec({"ip", "link", "set", "lo", "up"});
    if (lo.status != 0) {
        error_ = "cannot use the sandbox: " + lo.err;
        ::kill(initPid_, SIGKILL);
        initPid_ = -1;
    }
}

KernelSandbox::~KernelSandbox()
{
    // Killing PID 1 kills every process in the sandbox; its namespaces go with them.
    if (initPid_ > 0) ::kill(initPid_, SIGKILL);
    if (outerPid_ > 0) {
        int ws = 0;
        while (::waitpid(outerPid_, &ws, 0) < 0 && errno == EINTR) {
        }
    }
}

ProcResult KernelSandbox::exec(const std::vector<std::string> &argv, const std::string &input) const
{
    std::vector<std::string> full = {"nsenter",
                                     "--target",
                                     std::to_string(initPid_),
                                     "--net",
                                     "--mount",
                                     "--pid",
                                     "--",
                                     "env",
                                     "WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go"};
    full.insert(full.end(), argv.begin(), argv.end());
    return capture(full, input);
}

ProcResult KernelSandbox::sh(const std::string &script) const
{
    return exec({"bash", "-euo", "pipefail", "-c", script});
}

void KernelSandbox::writeFile(const std::string &path, const std::string &text, const std::string &mode) const
{
    // The path travels as $1, so spaces and quotes in it need no escaping, while mode is pasted
    // into the script. The umask keeps the content private before chmod runs.
    exec({"sh", "-c", "umask 077; mkdir -p \"$(dirname \"$1\")\"; cat > \"$1\"; chmod " + mode + " \"$1\"", "sh", path},
         text);
}

std::string KernelSandbox::readFile(const std::string &path) const
{
    return exec({"cat", path}).out;
}

} // namespace tarnvale::helper::testing
