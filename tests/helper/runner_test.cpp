// The real program runner: exit statuses, start failures, the deadline, input, environment,
// and the log lines the three run operations write.
#include "command_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>

namespace tarnvale::helper {
namespace {

using namespace std::chrono_literals;

// Everything a test does goes through runner, and what it logs ends up in err, where messages()
// reads it back. The members are built in the order they are declared: log needs err, and runner
// needs both executor and log, so the order must stay. GoogleTest makes a new fixture for each
// test, so each one starts with an empty log and its own 20 seconds.
class RunnerTest : public ::testing::Test {
protected:
    std::ostringstream err;
    Logger log{err};
    ProcessExecutor executor{std::chrono::steady_clock::now() + 20s};
    CommandRunner runner{executor, log};

    // The log lines without their time stamps.
    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        std::istringstream in(err.str());
        std::string line;
        const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} tarnvale-helper: )");
        while (std::getline(in, line)) {
            std::smatch m;
            // suffix() is what follows the matched time stamp and program name. A line without
            // that prefix is kept and marked, so a comparison with the expected messages fails on
            // it instead of losing it.
            if (std::regex_search(line, m, prefix)) out.push_back(m.suffix());
            else out.push_back("<unprefixed> " + line);
        }
        return out;
    }
};

TEST_F(RunnerTest, ExitCodeWithoutOutputIsWrappedWithoutParentheses)
{
    auto r = runner.runCommand("sh", {"-c", "exit 2"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "sh failed: exit status 2");
    ASSERT_NE(r.error().cause(), nullptr);
    // The cause keeps the bare status, while the outer error puts the program's name in front of
    // it.
    EXPECT_EQ(r.error().cause()->text(), "exit status 2");
    EXPECT_EQ(r.error().cause()->exitCode(), 2);
    // The arguments are logged joined by single spaces, without quotes. Comparing the whole list
    // also shows that a command without output logs no output line.
    EXPECT_EQ(messages(), (std::vector<std::string>{"run: sh -c exit 2"}));
}

TEST_F(RunnerTest, OutputOfBothStreamsIsTrimmedAndCarriedInTheError)
{
    auto r = runner.runCommand("sh", {"-c", "echo '  first'; echo second >&2; exit 3"});
    ASSERT_FALSE(r.ok());
    // Only the ends of the whole output are trimmed: the two blanks before "first" and the last
    // newline go, the newline between the lines stays.
    EXPECT_EQ(r.error().text(), "sh failed: exit status 3 (first\nsecond)");

    auto ok = runner.runCommand("sh", {"-c", "printf '  hello  \\n\\n'"});
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.value(), "hello");
    // The failed command above has logged into the same stream, so only the last line belongs to
    // this one.
    EXPECT_EQ(messages().back(), "output: hello");
}

TEST_F(RunnerTest, IgnoreFailureLogsAndReturnsOutputAndCause)
{
    auto r = runner.runCommandIgnoreFailure("sh", {"-c", "echo gone; exit 1"});
    EXPECT_EQ(r.output, "gone");
    ASSERT_TRUE(r.cause.has_value());
    // Unlike runCommand, this hands back the bare cause, without "sh failed:" around it, and the
    // output beside it.
    EXPECT_EQ(r.cause->text(), "exit status 1");
    EXPECT_EQ(messages(), (std::vector<std::string>{"run (ignore failure): sh -c echo gone; exit 1",
                                                    "ignored failure: exit status 1 (gone)"}));
}

TEST_F(RunnerTest, InputReachesStandardInput)
{
    auto r = runner.runCommandWithInput("line one\nline two\n", "cat", {});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value(), "line one\nline two");
    // The blank after "cat" is the separator, written even when the argument list is empty.
    EXPECT_EQ(messages().front(), "run with input: cat ");

    // A program that exits without reading a large input must not bring the caller down.
    const std::string big(1 << 20, 'x');
    // One MiB is more than a Linux pipe holds by default, so a writer feeding a pipe is still
    // writing when the program exits. It then meets a closed pipe, where SIGPIPE would by default
    // end the whole test process.
    auto closed = runner.runCommandWithInput(big, "true", {});
    EXPECT_TRUE(closed.ok());
}

TEST_F(RunnerTest, ProgramThatCannotStartFails)
{
    auto r = runner.runCommand("tarnvale-no-such-program", {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(),
              "tarnvale-no-such-program failed: cannot start tarnvale-no-such-program: executable file not found");
}

TEST_F(RunnerTest, ProgramsRunWithFixedPathAndCLocale)
{
    ::setenv("WG_TARNVALE_TEST_MARK", "dropped", 1);
    ::setenv("TARNVALE_TEST_SECRET", "dropped", 1);
    auto r = runner.runCommand("sh", {"-c", "echo \"$PATH|$LC_ALL|$WG_TARNVALE_TEST_MARK|$TARNVALE_TEST_SECRET\""});
    ::unsetenv("WG_TARNVALE_TEST_MARK");
    ::unsetenv("TARNVALE_TEST_SECRET");
    // Both variables are unset before this line because a failing ASSERT returns at once and would
    // leave them set for later tests.
    ASSERT_TRUE(r.ok());
    // The shell expands the names inside the child, so this is the child's own environment. The
    // two marks expand to nothing, which leaves the two empty fields at the end.
    EXPECT_EQ(r.value(), std::string(ProcessExecutor::kSearchPath) + "|C||");
}

// The caller's environment must not choose a program that wg-quick then runs as root.
TEST_F(RunnerTest, UserspaceImplementationPassesOnlyAsAProgramOnTheFixedPath)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"true", true},
        {"/tmp/x.sh", false},
        {"/usr/bin/true", false},
        {"../../usr/bin/true", false},
        {"tarnvale-no-such-program", false},
        {"true;id", false},
        {"-true", false},
        {"", false},
    };
    for (const auto &[value, kept] : cases) {
        ::setenv("WG_QUICK_USERSPACE_IMPLEMENTATION", value.c_str(), 1);
        // With "-" and no colon, the shell prints "unset" only if the variable is absent. A
        // variable passed on with an empty value would print an empty line, so the "" case shows
        // that it is dropped.
        auto r = runner.runCommand("sh", {"-c", "echo \"${WG_QUICK_USERSPACE_IMPLEMENTATION-unset}\""});
        ::unsetenv("WG_QUICK_USERSPACE_IMPLEMENTATION");
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value(), kept ? value : "unset") << value;
    }
}

TEST(RunnerDeadline, KillsAProgramStillRunningAtTheDeadline)
{
    std::ostringstream err;
    Logger log(err);
    ProcessExecutor executor(std::chrono::steady_clock::now() + 300ms);
    CommandRunner runner(executor, log);
    auto r = runner.runCommand("sleep", {"30"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "sleep failed: signal: killed");

    // The deadline is for the whole run: later programs do not even start.
    auto late = runner.runCommand("true", {});
    // The deadline is a point in time fixed when the executor was built, and the killed sleep has
    // already used it up.
    ASSERT_FALSE(late.ok());
    EXPECT_NE(late.error().text().find("deadline"), std::string::npos);
}

TEST(RunnerDeadline, LeftoverProcessHoldingTheOutputDoesNotHoldTheRun)
{
    // Like a daemon that keeps the output pipe: the run ends with the program, not the daemon.
    std::ostringstream err;
    Logger log(err);
    ProcessExecutor executor(std::chrono::steady_clock::now() + 3s);
    CommandRunner runner(executor, log);
    // The shell exits right after the echo, but the background sleep has inherited its output and
    // keeps it open for 5 seconds. Reading until end of file would run past the 3 second deadline.
    auto r = runner.runCommand("sh", {"-c", "sleep 5 & echo started"});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value(), "started");
}

} // namespace
} // namespace tarnvale::helper
