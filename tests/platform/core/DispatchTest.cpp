// Dispatch on virtual time: timer ticks on absolute deadlines, cancellation, delayed tasks in due
// order, and semaphore deadlines that pass in virtual time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hostos/dispatch.h"
#include "hostos/media.h"
#include "hostos/testing/VirtualTime.h"
#include "hostos_internal/runloop.h"

namespace {

constexpr std::uint64_t kMS = dispatch::NSEC_PER_MSEC;
// A thirtieth of a second in whole nanoseconds, rounded down. Three of these make 99,999,999 ns,
// one short of 100 ms, and the late-start test below counts on that.
constexpr std::uint64_t kFrame = 33'333'333;

// Reads the host clock through the same call that a timer handler would use. The bare value is a
// nanosecond count because the clock's timescale is 1,000,000,000, which the first test checks.
std::uint64_t clockNS() {
    return static_cast<std::uint64_t>(cm::clockGetTime(cm::clockGetHostTimeClock()).value);
}

class VirtualDispatch : public ::testing::Test {
  protected:
    // Returns the source not yet resumed, so no tick comes until the caller calls resume. The
    // handler keeps the raw pointer, so the vector must live as long as the handler can run; the
    // tests declare it before the timer and cancel the timer before they end.
    dispatch::Source makeTimer(dispatch::Time start, std::uint64_t interval,
                               std::vector<std::uint64_t>* ticks) {
        dispatch::Source source =
            dispatch::sourceCreate(dispatch::SOURCE_TYPE_TIMER, 0, 0, dispatch::getMainQueue());
        dispatch::sourceSetTimer(source, start, interval, kMS);
        dispatch::sourceSetEventHandler(source, [ticks] { ticks->push_back(clockNS()); });
        return source;
    }

    // Must stay above t0, whose initializer calls time.now(): members are built in the order of
    // their declaration. Each test gets a new fixture and so starts again at one second.
    hostos::testing::VirtualTime time{1'000'000'000};
    const std::uint64_t t0 = time.now();
};

TEST_F(VirtualDispatch, ClockAndDispatchTimesReadTheVirtualClock) {
    EXPECT_EQ(clockNS(), t0);
    EXPECT_EQ(cm::clockGetTime(cm::clockGetHostTimeClock()).timescale, 1'000'000'000);
    time.advance(7);
    EXPECT_EQ(clockNS(), t0 + 7);
    // TIME_NOW is resolved against the virtual clock: 7 ns already passed plus 5 gives 12. With an
    // absolute base, as in the next line, the clock plays no part: 100 - 40 = 60.
    EXPECT_EQ(dispatch::time(dispatch::TIME_NOW, 5), t0 + 12);
    EXPECT_EQ(dispatch::time(100, -40), 60u);
    EXPECT_EQ(dispatch::time(100, -400), 1u);  // in the past, but not TIME_NOW
    // TIME_FOREVER absorbs offsets, even negative ones, and a sum that would run past it stops
    // there instead of wrapping round to an early time.
    EXPECT_EQ(dispatch::time(dispatch::TIME_FOREVER, -1), dispatch::TIME_FOREVER);
    EXPECT_EQ(dispatch::time(dispatch::TIME_FOREVER - 10, 20), dispatch::TIME_FOREVER);
}

TEST_F(VirtualDispatch, TimerTicksAtStartThenOnEveryInterval) {
    std::vector<std::uint64_t> ticks;
    const dispatch::Time start = dispatch::time(dispatch::TIME_NOW, 100 * kMS);
    dispatch::Source timer = makeTimer(start, kFrame, &ticks);
    time.advance(200 * kMS);
    EXPECT_TRUE(ticks.empty()) << "no tick before resume";
    // All bits set is the answer when nothing is scheduled, so a timer that has not been resumed
    // does not count as pending work.
    EXPECT_EQ(time.nextDue(), ~std::uint64_t{0});

    dispatch::resume(timer);  // the start has passed: the first tick comes at once
    time.runUntilIdle();
    // At 200 ms the deadlines for k = 0 to 3 have passed, since 3 * kFrame is just under 100 ms
    // after the start. They are merged into a single tick, and k = 4 is the next one due.
    ASSERT_EQ(ticks.size(), 1u);
    // The handler sees the time at which it really runs, 200 ms, and not the 100 ms at which the
    // tick was due.
    EXPECT_EQ(ticks[0], t0 + 200 * kMS);
    // Later ticks keep the deadlines start + k * interval, not "late tick + interval".
    EXPECT_EQ(time.nextDue(), start + 4 * kFrame);
    // The target is itself the deadline for k = 300 and is included, so k = 4 to 300 gives 297
    // ticks after the first.
    time.advanceTo(start + 300 * kFrame);
    ASSERT_EQ(ticks.size(), 1u + 297u);
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        // Index 1 holds the tick for k = 4, hence the shift by 3. The match is exact: neither the
        // late first tick nor the leeway given to the timer moves a deadline.
        ASSERT_EQ(ticks[i], start + (i + 3) * kFrame) << i;
    }
    dispatch::sourceCancel(timer);
}

TEST_F(VirtualDispatch, TimerStartingNowTicksAtOnce) {
    std::vector<std::uint64_t> ticks;
    dispatch::Source timer = makeTimer(dispatch::TIME_NOW, kFrame, &ticks);
    dispatch::resume(timer);
    // The return value is the number of tasks run. The one tick is due at the current time, so it
    // runs without moving the clock.
    EXPECT_EQ(time.runUntilIdle(), 1);
    time.advance(2 * kFrame);
    EXPECT_EQ(ticks, (std::vector<std::uint64_t>{t0, t0 + kFrame, t0 + 2 * kFrame}));

    // Setting the timer again replaces the old schedule entirely.
    dispatch::sourceSetTimer(timer, dispatch::time(dispatch::TIME_NOW, 5 * kMS), 10 * kMS, 0);
    // Counted from the reset, the new ticks fall at 5, 15 and 25 ms. These three join the three
    // old ones to make six.
    time.advance(30 * kMS);
    EXPECT_EQ(ticks.size(), 6u);
    EXPECT_EQ(ticks[3], t0 + 2 * kFrame + 5 * kMS);
    dispatch::sourceCancel(timer);
}

// Cancelling from the test (outside the handler) or from inside the handler.
class TimerCancel : public VirtualDispatch, public ::testing::WithParamInterface<bool> {};

// The token shows when the handler is destroyed. Its only strong reference is moved into the
// handler's captures, so the weak pointer expires exactly when those captures are released.
TEST_P(TimerCancel, StopsTicksAndReleasesTheHandler) {
    const bool fromHandler = GetParam();
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    dispatch::Source timer =
        dispatch::sourceCreate(dispatch::SOURCE_TYPE_TIMER, 0, 0, dispatch::getMainQueue());
    dispatch::sourceSetTimer(timer, dispatch::TIME_NOW, 10 * kMS, 0);
    int ticks = 0;
    // The handler reaches its source through a pointer to this local variable and so captures no
    // handle to the source itself. The variable outlives the calls to the handler, which all
    // happen inside time.advance below.
    dispatch::Source* self = &timer;
    dispatch::sourceSetEventHandler(timer, [token = std::move(token), &ticks, self, fromHandler] {
        ++*token;
        if (++ticks == 3 && fromHandler) dispatch::sourceCancel(*self);
    });
    dispatch::resume(timer);
    // Ticks come at 0, 10 and 20 ms, so the third one lands on the end of this step. In the
    // handler case the cancel has therefore already happened when advance returns; in the other
    // case it follows below.
    time.advance(20 * kMS);
    ASSERT_EQ(ticks, 3);
    if (!fromHandler) dispatch::sourceCancel(timer);

    EXPECT_TRUE(dispatch::sourceTestCancel(timer));
    EXPECT_TRUE(watch.expired()) << "the handler's captures outlive the cancel";
    // The cancelled timer must also leave the schedule, or the virtual clock would go on stopping
    // at deadlines that have no handler.
    EXPECT_EQ(time.nextDue(), ~std::uint64_t{0});
    time.advance(100 * kMS);
    EXPECT_EQ(ticks, 3);
    // A handler set after cancel is dropped too.
    dispatch::sourceSetEventHandler(timer, [&ticks] { ++ticks; });
    // Resuming a cancelled source must not bring it back to life.
    dispatch::resume(timer);
    time.advance(100 * kMS);
    EXPECT_EQ(ticks, 3);
}

INSTANTIATE_TEST_SUITE_P(FromWhere, TimerCancel, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "InHandler" : "Outside"; });

TEST_F(VirtualDispatch, TasksRunInDueOrderWithTheClockAtTheirDueTime) {
    std::vector<std::pair<std::string, std::uint64_t>> ran;
    // Makes a task that logs its name and the clock when it runs. The name is captured by value
    // because the parameter is gone by then; the log is captured by reference and outlives the
    // tasks.
    auto record = [&ran](std::string name) {
        return [&ran, name] {
            ran.emplace_back(name, clockNS());
            EXPECT_TRUE(hostos::detail::isMainQueueThread());
        };
    };
    const auto main = dispatch::getMainQueue();
    dispatch::after(dispatch::time(dispatch::TIME_NOW, 20 * kMS), main, record("A"));
    dispatch::after(dispatch::time(dispatch::TIME_NOW, 10 * kMS), main, [&, main] {
        // Makes the logging task and calls it on the spot, so B is logged before the two posts
        // that follow.
        record("B")();
        // Posted while running: due at 15 ms, so before A.
        dispatch::after(dispatch::time(dispatch::TIME_NOW, 5 * kMS), main, record("B+5"));
        // Posted after the 5 ms task but due at once, at 10 ms, so it runs before B+5.
        dispatch::async(main, record("B-async"));
    });
    dispatch::async(main, record("C"));
    // A task due at TIME_FOREVER does not count as pending: nextDue reports an empty schedule at
    // the end of the test.
    dispatch::after(dispatch::TIME_FOREVER, main, record("never"));
    EXPECT_EQ(time.nextDue(), t0);
    EXPECT_TRUE(ran.empty()) << "nothing runs outside the test's calls";

    time.advance(30 * kMS);
    const std::vector<std::pair<std::string, std::uint64_t>> expected{{"C", t0},
                                                                      {"B", t0 + 10 * kMS},
                                                                      {"B-async", t0 + 10 * kMS},
                                                                      {"B+5", t0 + 15 * kMS},
                                                                      {"A", t0 + 20 * kMS}};
    EXPECT_EQ(ran, expected);
    // The clock stops at the requested 30 ms, not at 20 ms where the last task ran.
    EXPECT_EQ(time.now(), t0 + 30 * kMS);
    EXPECT_EQ(time.nextDue(), ~std::uint64_t{0});
    // The test thread counts as the main queue's thread while it runs tasks, as the check inside
    // record shows, but not between them.
    EXPECT_FALSE(hostos::detail::isMainQueueThread());
}

TEST_F(VirtualDispatch, TasksFromOtherThreadsRunInPostingOrder) {
    std::vector<int> ran;
    std::thread poster([&ran] {
        for (int i = 0; i < 100; ++i) {
            dispatch::async(dispatch::getMainQueue(), [&ran, i] { ran.push_back(i); });
        }
    });
    // Joining first puts all 100 tasks in the queue before any runs. They then run on the test's
    // own thread, so the vector needs no lock.
    poster.join();
    EXPECT_EQ(time.runUntilIdle(), 100);
    ASSERT_EQ(ran.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[i], i);
}

TEST_F(VirtualDispatch, SemaphoreDeadlinePassesInVirtualTime) {
    dispatch::Semaphore never = dispatch::semaphoreCreate(0);
    dispatch::Semaphore signalled = dispatch::semaphoreCreate(0);
    const dispatch::Time deadline = dispatch::time(dispatch::TIME_NOW, 500 * kMS);
    // The value -1 means that the wait has not returned yet. It is atomic because the test thread
    // reads it while the waiter may be writing.
    std::atomic<long> timedResult{-1};
    std::atomic<std::uint64_t> wokeAt{0};
    std::atomic<long> signalledResult{-1};
    std::thread timedWaiter([&] {
        timedResult = dispatch::semaphoreWait(never, deadline);
        wokeAt = clockNS();
    });
    std::thread foreverWaiter(
        [&] { signalledResult = dispatch::semaphoreWait(signalled, dispatch::TIME_FOREVER); });

    // One millisecond short of the deadline. The deadline is absolute and was computed before the
    // thread started, so it does not matter whether the waiter is already asleep.
    time.advance(499 * kMS);
    EXPECT_EQ(timedResult.load(), -1);
    dispatch::semaphoreSignal(signalled);
    foreverWaiter.join();
    EXPECT_EQ(signalledResult.load(), 0);

    // Brings the clock exactly to the deadline, which must be enough to wake the waiter; otherwise
    // the join below would not return.
    time.advance(1 * kMS);
    timedWaiter.join();
    EXPECT_NE(timedResult.load(), 0);
    EXPECT_GE(wokeAt.load(), deadline) << "timed out before its virtual deadline";
}

TEST_F(VirtualDispatch, SemaphoreCountsAndPassedDeadlinesReturnAtOnce) {
    // The count starts at 1 and the signal makes it 2. Two waits then succeed, the second even
    // with a deadline of TIME_NOW, and the third finds nothing to take.
    dispatch::Semaphore s = dispatch::semaphoreCreate(1);
    EXPECT_EQ(dispatch::semaphoreSignal(s), 0) << "no waiter to wake";
    const dispatch::Time soon = dispatch::time(dispatch::TIME_NOW, 1 * dispatch::NSEC_PER_SEC);
    EXPECT_EQ(dispatch::semaphoreWait(s, soon), 0);
    EXPECT_EQ(dispatch::semaphoreWait(s, dispatch::TIME_NOW), 0);
    EXPECT_NE(dispatch::semaphoreWait(s, dispatch::TIME_NOW), 0);
    // A zero offset gives a deadline equal to the current time, which already counts as passed. No
    // other thread moves the clock here, so a wait that blocked would hang.
    EXPECT_NE(dispatch::semaphoreWait(s, dispatch::time(dispatch::TIME_NOW, 0)), 0);
    EXPECT_NE(dispatch::semaphoreWait(s, dispatch::time(dispatch::TIME_NOW, -5)), 0);
    EXPECT_EQ(time.now(), t0) << "waiting moved the clock";
    EXPECT_EQ(dispatch::semaphoreCreate(-1), nullptr);
}

// Each signal wakes one waiter, also when signals come back to back while earlier waiters are still
// on their way out: as many waiters as signals all take a count, none waits on.
TEST_F(VirtualDispatch, EverySignalWakesAWaiter) {
    constexpr int kWaiters = 8;
    dispatch::Semaphore s = dispatch::semaphoreCreate(0);
    // The clock stands still until the verdict is in, so a waiter with this deadline cannot time
    // out early and hide a lost signal.
    const dispatch::Time deadline = t0 + 3600 * dispatch::NSEC_PER_SEC;  // a virtual hour away
    std::atomic<int> taken{0}, timedOut{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        // Half wait with a deadline, half without: both kinds share one condition.
        waiters.emplace_back([&, i] {
            const long r = dispatch::semaphoreWait(s, i % 2 ? deadline : dispatch::TIME_FOREVER);
            ++(r == 0 ? taken : timedOut);
        });
    }
    // Most waiters are asleep by then (the verdict does not depend on it: a signal that finds no
    // waiter leaves a count, which a late waiter takes at once).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < kWaiters; ++i) dispatch::semaphoreSignal(s);
    // This limit is in real time, since the virtual clock does not move while the test polls.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (taken.load() < kWaiters && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(taken.load(), kWaiters) << "a signal was lost";
    // Failure path only: release whoever still waits, so that the test ends.
    time.advance(7200 * dispatch::NSEC_PER_SEC);
    for (int i = taken.load(); i < kWaiters; ++i) dispatch::semaphoreSignal(s);
    for (auto& w : waiters) w.join();
    EXPECT_EQ(timedOut.load(), 0);
    // Eight signals and eight successful waits must bring the count back to zero.
    EXPECT_NE(dispatch::semaphoreWait(s, dispatch::TIME_NOW), 0) << "a count was left over";
}

}  // namespace
