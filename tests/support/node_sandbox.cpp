/*
 * Moves a test program into fresh Linux namespaces by executing it again under unshare, with an
 * environment variable telling the two passes apart. The first pass checks what is needed and
 * replaces itself; the second mounts private directories and sets up the network. Both report
 * through one reason string, which starts non-empty and is cleared only when the whole setup has
 * worked.
 */
#include "support/node_sandbox.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvale::testing {

namespace {
const char *const insideVariable = "TARNVALE_NODE_SANDBOX";
std::string unavailable = "not started";

bool run(const char *command) { return std::system(command) == 0; }
} // namespace

void enterNodeSandbox(int argc, char **argv) {
    if (::geteuid() != 0) {
        unavailable = "kernel tests need root (network, mount and PID namespaces)";
        return;
    }
    struct stat tun {};
    if (::stat("/dev/net/tun", &tun) != 0 || !S_ISCHR(tun.st_mode)) {
        unavailable = "kernel tests need /dev/net/tun for wireguard-go";
        return;
    }
    // Listing runs no tests, so it needs no sandbox. The 18 characters are the whole flag name, so
    // "--gtest_list_tests=1" matches too.
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) {
            unavailable = "listing only";
            return;
        }
    }
    if (std::getenv(insideVariable) == nullptr) {
        // readlink() adds no terminator; the zeroed buffer and the byte held back from `size()`
        // supply it.
        std::array<char, PATH_MAX> self{};
        const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
        if (length <= 0) {
            unavailable = "cannot find this program's own path";
            return;
        }
        ::setenv(insideVariable, "1", 1);
        // A new PID namespace holds only children, hence --fork; --mount-proc then gives them a
        // /proc that matches it.
        std::vector<char *> args = {const_cast<char *>("unshare"), const_cast<char *>("--net"),
                                    const_cast<char *>("--mount"), const_cast<char *>("--pid"),
                                    const_cast<char *>("--fork"), const_cast<char *>("--kill-child"),
                                    const_cast<char *>("--mount-proc"), self.data()};
        for (int i = 1; i < argc; ++i) {
            args.push_back(argv[i]);
        }
        args.push_back(nullptr);
        ::execvp("unshare", args.data());
        // Reached only if execvp() failed, since success replaces this program.
        unavailable = std::string("cannot run unshare: ") + std::strerror(errno);
        ::unsetenv(insideVariable);
        return;
    }
    // Inside: private /run (wg-quick's sockets, the helper's config copies) and /var/lib (the
    // helper's state file), loopback for the dev backend, and an uplink for exit service.
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=755") != 0 || ::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=755") != 0) {
        unavailable = std::string("cannot mount private /run and /var/lib: ") + std::strerror(errno);
        return;
    }
    // Both ends of the veth pair stay in the sandbox, and `wanpeer` gets no address here.
    if (!run("ip link set lo up && ip link add wan0 type veth peer name wanpeer && ip link set wan0 up && "
             "ip link set wanpeer up && ip addr add 10.9.0.2/24 dev wan0 && "
             "ip route add default via 10.9.0.1 dev wan0 metric 100")) {
        unavailable = "cannot set up the sandbox's network";
        return;
    }
    ::setenv("WG_QUICK_USERSPACE_IMPLEMENTATION", "wireguard-go", 1);
    unavailable.clear();
}

std::string nodeSandboxUnavailable() { return unavailable; }

std::string shell(const std::string &command) {
    std::string out;
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    std::array<char, 4096> buffer{};
    size_t n = 0;
    // Appending by count keeps any NUL bytes in the output.
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        out.append(buffer.data(), n);
    }
    ::pclose(pipe);
    return out;
}

} // namespace tarnvale::testing
