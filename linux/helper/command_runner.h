// Running other programs: never through a shell, always under the run's deadline, with
// standard output and standard error captured together.
#pragma once

#include "error.h"
#include "log.h"

#include <chrono>
#include <string>
#include <vector>

namespace tarnvale::helper {

struct ProgramResult {
    std::string output; // standard output and standard error together, as the program wrote them
    Status cause;       // why the program failed, empty when it exited with code 0
};

// Starts one program and waits for it. Tests replace it with a recording fake.
class ProgramExecutor {
public:
    virtual ~ProgramExecutor() = default;
    // `input` is fed to standard input when given; otherwise standard input is /dev/null.
    virtual ProgramResult execute(const std::string &name, const std::vector<std::string> &args,
                                  const std::string *input) = 0;
};

constexpr const char *kUserspaceImplementationVar = "WG_QUICK_USERSPACE_IMPLEMENTATION";

// wg-quick runs the program named by kUserspaceImplementationVar as root, so the caller's
// value is passed on only when it is a bare program name found on the fixed search path.
bool isAcceptedUserspaceImplementation(const std::string &value);

// The program's path on the fixed search path, empty when it is not there.
std::string lookPath(const std::string &name);

// The real executor. Programs are looked up on a fixed search path and run with a small,
// fixed environment (LC_ALL=C so that the outputs we parse are not translated; the fixed
// PATH because the launcher may hand us an empty or hostile one). Of the caller's variables
// only an accepted kUserspaceImplementationVar is passed on.
class ProcessExecutor : public ProgramExecutor {
public:
    static constexpr std::chrono::seconds kRunDeadline{30};
    static constexpr const char *kSearchPath =
        "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

    // Every program started through this executor is killed when `deadline` passes.
    explicit ProcessExecutor(std::chrono::steady_clock::time_point deadline);

    ProgramResult execute(const std::string &name, const std::vector<std::string> &args,
                          const std::string *input) override;

private:
    std::chrono::steady_clock::time_point deadline_;
};

// The three ways the commands run programs; each logs what it runs and what came back.
class CommandRunner {
public:
    CommandRunner(ProgramExecutor &executor, Logger &log) : executor_(executor), log_(log) {}

    // Output (trimmed) or "<name> failed: <cause> (<output>)".
    Result<std::string> runCommand(const std::string &name, const std::vector<std::string> &args);

    struct Outcome {
        std::string output;
        Status cause;
    };
    // Logs a failure and hands it back with the output; the caller decides.
    Outcome runCommandIgnoreFailure(const std::string &name, const std::vector<std::string> &args);

    // As runCommand, but the output is never logged (it may hold a key).
    Result<std::string> runCommandUnlogged(const std::string &name, const std::vector<std::string> &args);

    // As runCommand, with `input` on standard input.
    Result<std::string> runCommandWithInput(const std::string &input, const std::string &name,
                                            const std::vector<std::string> &args);

    [[nodiscard]] Logger &log() { return log_; }

private:
    Result<std::string> finish(const std::string &name, ProgramResult result);

    ProgramExecutor &executor_;
    Logger &log_;
};

} // namespace tarnvale::helper
