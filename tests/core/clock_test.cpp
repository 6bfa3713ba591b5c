/*
 * Checks that timers, sleeps and stopwatches follow virtual time exactly, and that the real clock
 * offers the same operations on the event loop. Advancing a virtual clock runs the callbacks that
 * fall due on the way, each seeing its own due time. Timer handles own their timers, so each test
 * keeps them in locals while they should fire.
 */
#include "core/async/clock.h"
#include "support/task_probe.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

using namespace tarnvale;
using namespace std::chrono_literals;
using tarnvale::testing::TaskProbe;

TEST(VirtualClock, ThirtySecondsOfPeriodicTicksRunInMilliseconds) {
    VirtualClock clock;
    const QDateTime start = clock.now();
    std::vector<qint64> ticks;
    auto timer = clock.periodic(3s, [&] { ticks.push_back(clock.monotonic().count()); });

    QElapsedTimer real;
    real.start();
    clock.advance(30s);

    // Each tick records 3000 ms more than the last, not the 30000 ms target, and a tick due
    // exactly at the target still fires.
    EXPECT_EQ(ticks, (std::vector<qint64>{3000, 6000, 9000, 12000, 15000, 18000, 21000, 24000, 27000, 30000}));
    EXPECT_EQ(start.msecsTo(clock.now()), 30000);
    EXPECT_LT(real.elapsed(), 1000) << "virtual time must not wait for real time";
}

TEST(VirtualClock, FiresTimersInDueOrderAndHonoursStop) {
    VirtualClock clock;
    std::vector<std::string> fired;
    auto periodic = clock.periodic(2s, [&] { fired.push_back("tick@" + std::to_string(clock.monotonic().count())); });
    auto once = clock.singleShot(3s, [&] { fired.push_back("once@" + std::to_string(clock.monotonic().count())); });
    auto stopped = clock.singleShot(1s, [&] { fired.push_back("stopped"); });
    stopped->stop();

    clock.advance(5s);
    periodic.reset(); // destroying a timer stops it
    clock.advance(5s);

    // The periodic timer would next have fired at 6000 ms, but it was destroyed at 5000 ms.
    EXPECT_EQ(fired, (std::vector<std::string>{"tick@2000", "once@3000", "tick@4000"}));
    // The fired and the stopped one-shot no longer count as pending, although their handles are
    // still alive.
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST(VirtualClock, SleepResumesAtTheVirtualDeadlineAndStopwatchMeasuresIt) {
    VirtualClock clock;
    Stopwatch watch(clock);
    auto sleeper = [&]() -> QCoro::Task<qint64> {
        co_await clock.sleep(1500ms);
        co_return watch.elapsed().count();
    };
    TaskProbe<qint64> probe(sleeper());
    clock.advance(1499ms);
    EXPECT_FALSE(probe.done());
    // 1499 ms plus 1 ms meets the 1500 ms deadline exactly, and the sleeper resumes within this
    // call.
    clock.advance(1ms);
    ASSERT_TRUE(probe.done());
    EXPECT_EQ(probe.value(), 1500);
}

TEST(SystemClock, OneShotAndSleepRunOnTheEventLoop) {
    SystemClock clock;
    bool fired = false;
    auto timer = clock.singleShot(5ms, [&] { fired = true; });
    auto sleeper = [&]() -> QCoro::Task<bool> {
        co_await clock.sleep(10ms);
        // The 10 ms sleep begins after the 5 ms timer was armed, so the flag should be set by now.
        co_return fired;
    };
    TaskProbe<bool> probe(sleeper());
    ASSERT_TRUE(probe.wait());
    EXPECT_TRUE(probe.value());
    EXPECT_FALSE(timer->isActive());
}
