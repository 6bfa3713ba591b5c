/*
 * Checks how concurrent callers share one pending operation and how a time limit treats slow,
 * quick and failing work. Coroutines are held by probes and driven by hand, through a settable
 * shared result or a virtual clock, so no event loop or real delay is involved. The operations
 * capture test locals by reference, so those locals must outlive the probes.
 */
#include "core/async/shared_result.h"
#include "core/async/time_limit.h"
#include "support/task_probe.h"

#include <gtest/gtest.h>

using namespace tarnvale;
using namespace std::chrono_literals;
using tarnvale::testing::TaskProbe;

TEST(SingleFlight, ConcurrentCallersShareOneRunAndLaterCallersStartAnother) {
    SingleFlight<int> flight;
    SharedResult<int> gate;
    int started = 0;
    auto operation = [&]() -> QCoro::Task<int> {
        ++started;
        co_return co_await gate;
    };

    TaskProbe<int> first(flight.run(operation));
    TaskProbe<int> second(flight.run(operation));
    // QCoro tasks start eagerly, so the first call has already run the operation up to the gate
    // and the second has joined it.
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(flight.isRunning());

    gate.setValue(7);
    ASSERT_TRUE(first.done() && second.done());
    EXPECT_EQ(first.value(), 7);
    EXPECT_EQ(second.value(), 7);
    EXPECT_FALSE(flight.isRunning());

    // The operation holds gate by reference, so the next run awaits this fresh result, not the one
    // already set to 7.
    gate = SharedResult<int>();
    TaskProbe<int> third(flight.run(operation));
    EXPECT_EQ(started, 2);
    gate.setValue(8);
    EXPECT_EQ(third.value(), 8);
}

TEST(SingleFlight, AFailureReachesEveryWaiter) {
    SingleFlight<void> flight;
    SharedResult<void> gate;
    auto operation = [&]() -> QCoro::Task<> { co_await gate; };
    TaskProbe<void> first(flight.run(operation));
    TaskProbe<void> second(flight.run(operation));
    gate.setError(std::make_exception_ptr(std::runtime_error("boom")));
    EXPECT_TRUE(first.failed());
    EXPECT_TRUE(second.failed());
    EXPECT_FALSE(flight.isRunning());
}

TEST(TimeLimit, ExpiryAbandonsTheWaitButNotTheWork) {
    VirtualClock clock;
    bool workFinished = false;
    auto work = [&]() -> QCoro::Task<int> {
        co_await clock.sleep(30s);
        workFinished = true;
        co_return 1;
    };
    TaskProbe<int> limited(withTimeLimit(clock, 20s, work()));

    clock.advance(19999ms);
    EXPECT_FALSE(limited.done());
    clock.advance(1ms);
    ASSERT_TRUE(limited.done());
    EXPECT_THROW(limited.value(), TimeLimitExceeded);

    // 20 s plus 10 s reaches the work's own 30 s sleep, long after its caller got the timeout.
    clock.advance(10s);
    EXPECT_TRUE(workFinished);
}

TEST(TimeLimit, ResultInTimeWinsAndErrorsPassThrough) {
    VirtualClock clock;
    auto quick = [&]() -> QCoro::Task<int> {
        co_await clock.sleep(1s);
        co_return 42;
    };
    auto failing = [&]() -> QCoro::Task<int> {
        co_await clock.sleep(1s);
        throw std::invalid_argument("bad");
    };
    TaskProbe<int> ok(withTimeLimit(clock, 5s, quick()));
    TaskProbe<int> bad(withTimeLimit(clock, 5s, failing()));
    // One step passes both the 1 s sleeps and the 5 s limits, so the outcome depends on deadlines
    // being handled in due order.
    clock.advance(10s);
    EXPECT_EQ(ok.value(), 42);
    EXPECT_THROW(bad.value(), std::invalid_argument);
}
