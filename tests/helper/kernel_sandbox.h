// A throw-away machine for kernel tests: fresh network, mount and PID namespaces, with
// private tmpfs mounts on /var/lib, /run and /tmp. Everything started inside (wg-quick's
// wireguard-go daemons, ip netns namespaces) dies with the sandbox, so the host's network,
// /var/lib/tarnvale-exit and ip_forward are never touched, even when a test fails midway.
#pragma once

#include <string>
#include <vector>

namespace tarnvale::helper::testing {

struct ProcResult {
    int status = -1; // exit code, or 128 + signal
    std::string out;
    std::string err;
};

// Runs a program on the host side with separate stdout and stderr.
ProcResult capture(const std::vector<std::string> &argv, const std::string &input = {});

// Without leading and trailing white space.
std::string trim(const std::string &s);

// Where the tests put the node's WireGuard config inside a sandbox.
inline const std::string kNodeConfig = "/tmp/node/TarnvaleNode.conf";

class KernelSandbox {
public:
    // Empty when kernel tests can run here; otherwise why not (for GTEST_SKIP).
    static std::string unavailableReason();
    // Where the helper under test is inside the sandbox (copied there at start).
    static const std::string &helperPath();

    KernelSandbox();
    KernelSandbox(const KernelSandbox &) = delete;
    KernelSandbox &operator=(const KernelSandbox &) = delete;
    ~KernelSandbox();

    [[nodiscard]] bool ok() const { return initPid_ > 0; }
    [[nodiscard]] const std::string &error() const { return error_; }

    // Runs a program inside (with WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go).
    ProcResult exec(const std::vector<std::string> &argv, const std::string &input = {}) const;
    // Runs a bash script inside, failing loudly on the first failing line.
    ProcResult sh(const std::string &script) const;
    // Writes a file inside.
    void writeFile(const std::string &path, const std::string &text, const std::string &mode = "600") const;
    [[nodiscard]] std::string readFile(const std::string &path) const;

private:
    int initPid_ = -1; // host PID of the sandbox's PID 1
    int outerPid_ = -1;
    std::string error_;
};

// The helper under test, as a sandbox sees it.
inline const std::string kHelper = KernelSandbox::helperPath();

} // namespace tarnvale::helper::testing
