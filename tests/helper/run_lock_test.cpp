// The lock that makes commands of one kind run one at a time.
#include "run_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace tarnvale::helper::testing {
namespace {

using namespace std::chrono_literals;

class RunLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/tarnvale-lock-test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        dir = root + "/run";
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    std::string root;
    std::string dir;
};

TEST_F(RunLockTest, ASecondRunWaitsForTheFirstAndGivesUpAtItsLimit)
{
    auto first = RunLock::acquire(dir);
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);

    auto refused = RunLock::acquire(dir, 50ms);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "another run of the helper still holds " + dir + "/helper.lock after 50 ms");

    // A waiter gets the lock as soon as the holder lets it go (the holder removes the file as
    // it does, so the waiter must not take the removed one for the lock).
    bool waiterGotIt = false;
    std::thread waiter([&] {
        auto second = RunLock::acquire(dir, 10s);
        waiterGotIt = second.ok();
        if (second.ok()) {
            EXPECT_FALSE(RunLock::acquire(dir, 20ms).ok()) << "the waiter holds the lock";
        }
    });
    std::this_thread::sleep_for(50ms); // the waiter is waiting by now, or comes after the release
    first.value().reset();
    waiter.join();
    EXPECT_TRUE(waiterGotIt);
}

TEST_F(RunLockTest, ReleaseLeavesNothingButWhatElseIsKeptThere)
{
    RunLock::acquire(dir).value().reset();
    EXPECT_FALSE(std::filesystem::exists(dir)) << "a lock on its own leaves no directory";

    auto held = RunLock::acquire(dir);
    ASSERT_TRUE(held.ok());
    std::ofstream(dir + "/TarnvaleClient.conf") << "kept\n";
    held.value().reset();
    EXPECT_TRUE(std::filesystem::exists(dir + "/TarnvaleClient.conf"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/helper.lock"));
}

} // namespace
} // namespace tarnvale::helper::testing
