// A config on a mount that never answers (a hung network or FUSE mount): reading it gives up
// at its deadline instead of holding the helper's run. open() on such a mount waits in a way
// that only SIGKILL ends, so no alarm would do.
#include "wg_config.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnvale::helper::testing {
namespace {

using namespace std::chrono_literals;

TEST(HungMount, ConfigReadGivesUpAtItsDeadline)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (a FUSE mount in a private mount namespace)";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
    char dir[] = "/tmp/tarnvale-hung-mount.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(report[0]);
        const auto say = [&](const std::string &text) {
            (void)!::write(report[1], text.data(), text.size());
            ::_exit(0);
        };
        // The mount lives in a mount namespace of this process alone, and goes with it.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            say(std::string("setup: ") + std::strerror(errno));
        const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        const std::string options = "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0";
        if (fuse < 0 || ::mount("tarnvale-hung", dir, "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            say(std::string("setup: ") + std::strerror(errno));
        // Nothing ever reads /dev/fuse: every request on the mount waits for an answer.
        const auto start = std::chrono::steady_clock::now();
        const auto r = CheckedConfig::read(std::string(dir) + "/TarnvaleClient.conf", ConfigUse::Client, 300ms);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        say((r.ok() ? std::string("read") : r.error().text()) + "\n" + std::to_string(took.count()));
    }
    ::close(report[1]);

    // Only a guard for a broken build: the product's deadline is far shorter.
    std::string answer;
    const auto guard = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < guard) {
        pollfd p{report[0], POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(report[0], buf, sizeof buf);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    ::close(report[0]);
    ::kill(pid, SIGKILL);
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    ::rmdir(dir);

    ASSERT_FALSE(answer.empty()) << "the read of a config on a hung mount never returned";
    ASSERT_EQ(answer.rfind("setup: ", 0), std::string::npos) << answer;
    const std::string text = answer.substr(0, answer.find('\n'));
    const long long took = std::stoll(answer.substr(answer.find('\n') + 1));
    EXPECT_EQ(text, "refusing WireGuard config \"" + std::string(dir) + "/TarnvaleClient.conf\": not read within 300 ms");
    EXPECT_GE(took, 300);
    EXPECT_LT(took, 5000) << "the reader was not given up at its deadline";
}

} // namespace
} // namespace tarnvale::helper::testing
