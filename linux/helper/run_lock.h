// One command at a time per kind: the client commands share one lock, the node commands
// another. A client-status run while client-up is between writing its records and making the
// interface would otherwise forget those records.
#pragma once

#include "error.h"

#include <chrono>
#include <memory>
#include <string>

namespace tarnvale::helper {

class RunLock {
public:
    static constexpr const char *kFileName = "helper.lock";
    // A run that holds the lock ends within its own 30-s deadline; a wait this long covers a
    // slow one and still leaves this run time for its own programs.
    static constexpr std::chrono::milliseconds kWait{20000};

    // Takes the lock file in `dir` (made root-only when missing), waiting at most `wait`.
    static Result<std::unique_ptr<RunLock>> acquire(const std::string &dir, std::chrono::milliseconds wait = kWait);

    RunLock(const RunLock &) = delete;
    RunLock &operator=(const RunLock &) = delete;
    // Removes the lock file, and the directory when nothing else is kept there, then releases.
    ~RunLock();

private:
    RunLock(std::string dir, int fd) : dir_(std::move(dir)), fd_(fd) {}
    std::string dir_;
    int fd_;
};

} // namespace tarnvale::helper
