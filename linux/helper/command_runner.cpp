/*
 * Runs external programs with a fixed search path, a small environment built from scratch and a
 * shared deadline, and turns their endings into results and log lines. CommandRunner logs the
 * command line, hands the call to ProcessExecutor::execute and shapes what comes back according to
 * whether failures or output may be shown. execute finds the program with lookPath, forks, learns
 * over a separate pipe whether the exec worked, then feeds input and collects output in one poll
 * loop until the program ends or the deadline passes.
 */
#include "command_runner.h"

#include "text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnvale::helper {

namespace {

using Clock = std::chrono::steady_clock;

// After the program itself has ended, a process it left behind may still hold the output
// pipe open; wait this long for the rest of the output, not forever.
constexpr std::chrono::milliseconds kDrainAfterExit{200};

// Owns one descriptor, with -1 for none. Copying is deleted because two owners would close the
// same number twice, the second time perhaps hitting an unrelated descriptor that has reused it.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_ = -1;
};

// Writing to a program that exits without reading its input must not end the helper.
class IgnoreSigpipe {
public:
    IgnoreSigpipe()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &saved_);
    }
    IgnoreSigpipe(const IgnoreSigpipe &) = delete;
    IgnoreSigpipe &operator=(const IgnoreSigpipe &) = delete;
    ~IgnoreSigpipe() { sigaction(SIGPIPE, &saved_, nullptr); }

private:
    // The disposition found at construction, which the destructor puts back. Signal dispositions
    // belong to the whole process, so the change reaches beyond the scope of the guard.
    struct sigaction saved_ {};
};

// Nothing is inherited wholesale: PATH is the same list lookPath searches, so a script finds its
// tools where the helper does, and LC_ALL=C keeps messages untranslated. The userspace variable
// passes only after its value has been checked.
std::vector<std::string> childEnvironment()
{
    std::vector<std::string> env = {std::string("PATH=") + ProcessExecutor::kSearchPath,
                                    "LC_ALL=C"};
    const char *userspace = std::getenv(kUserspaceImplementationVar);
    if (userspace != nullptr && isAcceptedUserspaceImplementation(userspace))
        env.push_back(std::string(kUserspaceImplementationVar) + "=" + userspace);
    return env;
}

// Lower-cases the system's name for the signal, so SIGKILL ("Killed") becomes "signal: killed".
std::string signalText(int sig)
{
    const char *name = ::strsignal(sig);
    std::string text = name != nullptr ? name : "signal " + std::to_string(sig);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return "signal: " + text;
}

// An empty Status means success, which is exit code 0 alone. Exit code 3 becomes programExit(3),
// and death by a signal becomes that signal's text.
Status statusFromWait(int wstatus)
{
    if (WIFEXITED(wstatus)) {
        const int code = WEXITSTATUS(wstatus);
        if (code == 0) return std::nullopt;
        return Error::programExit(code);
    }
    if (WIFSIGNALED(wstatus)) return Error(signalText(WTERMSIG(wstatus)));
    return Error("program ended abnormally");
}

// Time left as a poll timeout: a past time gives 0, never a negative number, which poll would take
// as "wait forever". The cap also keeps the cast in range: with 2500 ms left it returns 1000, and
// the caller's loop asks again.
int msUntil(Clock::time_point t)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now());
    if (left.count() <= 0) return 0;
    return static_cast<int>(std::min<long long>(left.count(), 1000));
}

} // namespace

// A name with a slash is returned unchecked, so a missing file shows up later as an exec error.
// Otherwise the first match in search order wins, and an empty string means there is none.
std::string lookPath(const std::string &name)
{
    if (name.find('/') != std::string::npos) return name;
    std::string_view dirs = ProcessExecutor::kSearchPath;
    while (!dirs.empty()) {
        const size_t colon = dirs.find(':');
        const std::string dir(dirs.substr(0, colon));
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
        const std::string candidate = dir + "/" + name;
        struct stat st {};
        // Directories can pass the X_OK test too, hence the check for a regular file.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

bool isAcceptedUserspaceImplementation(const std::string &value)
{
    // No slash (so no path of the caller's choosing) and nothing an option parser or a shell
    // would read as anything but a name.
    const auto nameChar = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '+' ||
               c == '-';
    };
    // Requiring a letter or digit first rejects "-x", which could be read as an option, and "..",
    // whose characters are all allowed further on.
    if (value.empty() || value.size() > 64 || std::isalnum(static_cast<unsigned char>(value[0])) == 0)
        return false;
    if (!std::all_of(value.begin(), value.end(), nameChar)) return false;
    return !lookPath(value).empty();
}

// The deadline is a point in time, not a length per program: each later execute gets what the
// earlier ones left over.
ProcessExecutor::ProcessExecutor(std::chrono::steady_clock::time_point deadline)
    : deadline_(deadline)
{
}

// Returns stdout and stderr merged in one string, plus a cause when the run failed. A null input
// gives the program /dev/null; an empty one gives it a pipe that is closed at once.
ProgramResult ProcessExecutor::execute(const std::string &name,
                                       const std::vector<std::string> &args,
                                       const std::string *input)
{
    const std::string path = lookPath(name);
    if (path.empty()) return {"", Error("cannot start " + name + ": executable file not found")};
    if (Clock::now() >= deadline_)
        return {"", Error("cannot start " + name + ": run deadline exceeded")};

    int outPipe[2];
    int inPipe[2] = {-1, -1};
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0)
        return {"", Error("cannot start " + name + ": " + std::strerror(errno))};
    Fd outRead(outPipe[0]);
    Fd outWrite(outPipe[1]);
    Fd inRead;
    Fd inWrite;
    if (input != nullptr) {
        if (::pipe2(inPipe, O_CLOEXEC) != 0)
            return {"", Error("cannot start " + name + ": " + std::strerror(errno))};
        inRead.reset(inPipe[0]);
        inWrite.reset(inPipe[1]);
    }
    // Tells the parent whether the exec worked. A successful exec closes the write end through
    // O_CLOEXEC and the parent reads end of file; a failed one sends errno.
    if (::pipe2(errPipe, O_CLOEXEC) != 0)
        return {"", Error("cannot start " + name + ": " + std::strerror(errno))};
    Fd execErrRead(errPipe[0]);
    Fd execErrWrite(errPipe[1]);

    // Built before the fork, because the child may not allocate memory. The pointer arrays refer
    // into these strings, so the stores must not change once the pointers are taken.
    std::vector<std::string> argvStore;
    argvStore.push_back(name);
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = childEnvironment();
    std::vector<char *> envp;
    for (auto &e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    IgnoreSigpipe sigpipeGuard;
    const pid_t pid = ::fork();
    if (pid < 0) return {"", Error("cannot start " + name + ": " + std::strerror(errno))};
    if (pid == 0) {
        // Child: only async-signal-safe calls from here on.
        ::setpgid(0, 0); // its own group, so the deadline can kill what it started too
        // Ignored signals and the signal mask both survive an exec, so the parent's SIGPIPE guard
        // has to be undone here.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        ::sigaction(SIGPIPE, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // dup2 leaves close-on-exec off on its copies, so 0, 1 and 2 survive the exec while the
        // originals do not.
        int in = input != nullptr ? inPipe[0] : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(outPipe[1], 1) < 0 || ::dup2(outPipe[1], 2) < 0) {
            int err = errno;
            (void)!::write(errPipe[1], &err, sizeof err);
            ::_exit(127);
        }
        // Nothing else the helper holds open reaches the program.
        ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(path.c_str(), argv.data(), envp.data());
        int err = errno;
        (void)!::write(errPipe[1], &err, sizeof err);
        ::_exit(127);
    }

    // The parent's copies must go before it reads: with its own execErrWrite open the read below
    // would never end, and with outWrite open the output would never reach end of file.
    outWrite.reset();
    inRead.reset();
    execErrWrite.reset();

    int execErr = 0;
    ssize_t n;
    do {
        n = ::read(execErrRead.get(), &execErr, sizeof execErr);
    } while (n < 0 && errno == EINTR);
    // A whole int means the program never started. The child is still reaped, or it would stay
    // behind as a zombie.
    if (n == static_cast<ssize_t>(sizeof execErr)) {
        int ws = 0;
        while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
        }
        return {"", Error("cannot start " + name + ": " + std::strerror(execErr))};
    }

    // Becomes readable when the program ends, which wakes poll. Where the call fails the
    // descriptor is -1, and the loop looks every 20 ms instead.
    Fd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // A blocking write could hang both sides: the helper waiting for room in the input pipe, the
    // program for someone to read its output.
    if (inWrite.get() >= 0) ::fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);

    std::string output;
    size_t inputOffset = 0;
    if (input != nullptr && input->empty()) inWrite.reset();
    bool exited = false;
    bool outOpen = true;
    int wstatus = 0;
    Status cause;
    Clock::time_point drainUntil{};

    while (true) {
        if (!exited) {
            const pid_t r = ::waitpid(pid, &wstatus, WNOHANG);
            if (r == pid) {
                exited = true;
                cause = statusFromWait(wstatus);
                // The drain never outlasts the run's deadline.
                drainUntil = std::min(deadline_, Clock::now() + kDrainAfterExit);
                inWrite.reset();
            }
        }
        if (exited && (!outOpen || Clock::now() >= drainUntil)) break;
        // The negative pid kills the whole group; the second kill reaches the program even if it
        // has moved to another group. If it ended by itself just before, its own status is what
        // counts.
        if (!exited && Clock::now() >= deadline_) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
            }
            cause = statusFromWait(wstatus);
            break;
        }

        pollfd fds[3];
        nfds_t count = 0;
        int outIdx = -1, inIdx = -1;
        if (outOpen) {
            outIdx = static_cast<int>(count);
            fds[count++] = {outRead.get(), POLLIN, 0};
        }
        if (inWrite.get() >= 0) {
            inIdx = static_cast<int>(count);
            fds[count++] = {inWrite.get(), POLLOUT, 0};
        }
        // Left out once the program has ended: it would stay readable and make poll return at once
        // for the whole drain.
        if (!exited && pidFd.get() >= 0) fds[count++] = {pidFd.get(), POLLIN, 0};
        int timeout = msUntil(exited ? drainUntil : deadline_);
        if (!exited && pidFd.get() < 0) timeout = std::min(timeout, 20);
        if (::poll(fds, count, timeout) < 0 && errno != EINTR) break;

        // A hang-up can arrive with data still in the pipe, so only a read that returns 0 or fails
        // for good closes the output.
        if (outIdx >= 0 && (fds[outIdx].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[4096];
            const ssize_t got = ::read(outRead.get(), buf, sizeof buf);
            if (got > 0)
                output.append(buf, static_cast<size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                outOpen = false;
        }
        if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t put = ::write(inWrite.get(), input->data() + inputOffset,
                                        input->size() - inputOffset);
            // Writes may be partial: if 4 of 10 bytes go through, the next round sends the other
            // 6. Closing after the last byte gives the program its end of input.
            if (put > 0) {
                inputOffset += static_cast<size_t>(put);
                if (inputOffset == input->size()) inWrite.reset();
            } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
                inWrite.reset(); // the program closed its input; its exit status will tell
            }
        }
    }
    return {output, cause};
}

// On failure the output goes into the error text, as in "wg failed: signal: killed (output)", and
// is not logged here; on success it is logged and returned trimmed.
Result<std::string> CommandRunner::finish(const std::string &name, ProgramResult result)
{
    std::string output = trimSpace(result.output);
    if (result.cause) {
        std::string text = name + " failed: " + result.cause->text();
        if (!output.empty()) text += " (" + output + ")";
        return Error::wrap(std::move(text), *result.cause);
    }
    if (!output.empty()) log_.log("output: " + output);
    return output;
}

Result<std::string> CommandRunner::runCommand(const std::string &name,
                                              const std::vector<std::string> &args)
{
    log_.log("run: " + name + " " + joinWords(args));
    return finish(name, executor_.execute(name, args, nullptr));
}

// Failure is logged and handed back in the outcome's cause, so clean-up steps can carry on after
// it.
CommandRunner::Outcome CommandRunner::runCommandIgnoreFailure(const std::string &name,
                                                              const std::vector<std::string> &args)
{
    log_.log("run (ignore failure): " + name + " " + joinWords(args));
    ProgramResult result = executor_.execute(name, args, nullptr);
    std::string output = trimSpace(result.output);
    if (result.cause) {
        log_.log("ignored failure: " + result.cause->text() + " (" + output + ")");
        return {output, result.cause};
    }
    if (!output.empty()) log_.log("output: " + output);
    return {output, std::nullopt};
}

// Keeps the output out of both the log and the error text. The arguments are still logged, so a
// secret must not be passed there.
Result<std::string> CommandRunner::runCommandUnlogged(const std::string &name,
                                                     const std::vector<std::string> &args)
{
    log_.log("run: " + name + " " + joinWords(args));
    ProgramResult result = executor_.execute(name, args, nullptr);
    if (result.cause) return Error::wrap(name + " failed: " + result.cause->text(), *result.cause);
    return trimSpace(result.output);
}

// The input itself is not logged, but whatever the program prints is, through finish.
Result<std::string> CommandRunner::runCommandWithInput(const std::string &input,
                                                       const std::string &name,
                                                       const std::vector<std::string> &args)
{
    log_.log("run with input: " + name + " " + joinWords(args));
    return finish(name, executor_.execute(name, args, &input));
}

} // namespace tarnvale::helper
