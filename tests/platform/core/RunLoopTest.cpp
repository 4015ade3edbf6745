// The real run loop: cf::runLoopRun on the main thread serves the main queue's tasks, delayed
// tasks and timers until another thread stops it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hostos/cf.h"
#include "hostos/dispatch.h"
#include "hostos_internal/runloop.h"

namespace {

TEST(RunLoop, ServesTheMainQueueUntilStopped) {
    const auto main = dispatch::getMainQueue();
    std::vector<std::string> ran;  // main thread only
    dispatch::Semaphore allDone = dispatch::semaphoreCreate(0);
    int pending = 3;
    auto finished = [&](const char* what) {
        ran.emplace_back(what);
        if (--pending == 0) dispatch::semaphoreSignal(allDone);
    };

    // A guard, so that a broken loop fails instead of hanging; cancelled when the test ends.
    dispatch::Source guard = dispatch::sourceCreate(dispatch::SOURCE_TYPE_TIMER, 0, 0, main);
    dispatch::sourceSetTimer(guard, dispatch::time(dispatch::TIME_NOW, 30 * 1'000'000'000LL),
                             dispatch::TIME_FOREVER, 0);
    dispatch::sourceSetEventHandler(guard, [] {
        ADD_FAILURE() << "the run loop did not serve its work";
        cf::runLoopStop();
    });
    dispatch::resume(guard);

    int ticks = 0;
    dispatch::Source timer = dispatch::sourceCreate(dispatch::SOURCE_TYPE_TIMER, 0, 0, main);
    dispatch::sourceSetTimer(timer, dispatch::TIME_NOW, dispatch::NSEC_PER_MSEC, 0);
    dispatch::sourceSetEventHandler(timer, [&] {
        if (++ticks == 3) {
            dispatch::sourceCancel(timer);
            finished("timer");
        }
    });
    dispatch::resume(timer);

    std::thread other([&] {
        dispatch::async(main, [&] { finished("async"); });
        dispatch::after(dispatch::time(dispatch::TIME_NOW, 5 * dispatch::NSEC_PER_MSEC), main,
                        [&] { finished("after"); });
        dispatch::semaphoreWait(allDone, dispatch::TIME_FOREVER);
        cf::runLoopStop();
    });
    cf::runLoopRun();
    other.join();
    dispatch::sourceCancel(guard);

    EXPECT_EQ(ticks, 3);
    ASSERT_EQ(ran.size(), 3u);
    EXPECT_NE(std::find(ran.begin(), ran.end(), "timer"), ran.end());
    // The async task was due before the delayed one, whenever the poster ran.
    EXPECT_LT(std::find(ran.begin(), ran.end(), "async"),
              std::find(ran.begin(), ran.end(), "after"));
}

// A sleeping loop waits for the earliest delayed task's own due time, as an absolute deadline:
// exactly the time asked for (not "now + delay" computed when it went to sleep), re-armed when an
// earlier task comes and when that one goes. Only what changes its plan wakes it: each call's
// wake-up is counted in that call, so a needless one shows at once.
TEST(RunLoop, SleepsUntilTheEarliestTasksAbsoluteDueTime) {
    const auto main = dispatch::getMainQueue();
    const auto oneShot = [&](dispatch::Time at) {
        dispatch::Source s = dispatch::sourceCreate(dispatch::SOURCE_TYPE_TIMER, 0, 0, main);
        dispatch::sourceSetTimer(s, at, dispatch::TIME_FOREVER, 0);
        dispatch::sourceSetEventHandler(s, [] { ADD_FAILURE() << "a task far ahead ran"; });
        dispatch::resume(s);
        return s;
    };
    // Waits (as a failure timeout only) until the sleeping loop's timer is armed at `at`.
    const auto armedAt = [](dispatch::Time at) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (hostos::detail::mainQueueArmedDeadline() != at) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
    const dispatch::Time later = dispatch::time(dispatch::TIME_NOW, 3600 * dispatch::NSEC_PER_SEC);
    const dispatch::Time sooner = later - 1800 * dispatch::NSEC_PER_SEC + 12'345;

    std::thread other([&] {
        dispatch::Source far = oneShot(later);
        EXPECT_TRUE(armedAt(later));
        const std::uint64_t woken = hostos::detail::mainQueueWakeups();
        dispatch::Source near = oneShot(sooner);
        EXPECT_EQ(hostos::detail::mainQueueWakeups(), woken + 1);
        EXPECT_TRUE(armedAt(sooner));
        // A task due after the one it waits for changes nothing, and wakes nobody.
        dispatch::Source farther = oneShot(later + 1);
        EXPECT_EQ(hostos::detail::mainQueueWakeups(), woken + 1);
        EXPECT_TRUE(armedAt(sooner));
        dispatch::sourceCancel(near);
        // Cancelling removes the task but does not wake the loop; the next post does.
        EXPECT_EQ(hostos::detail::mainQueueWakeups(), woken + 1);
        dispatch::async(main, [] {});
        EXPECT_EQ(hostos::detail::mainQueueWakeups(), woken + 2);
        EXPECT_TRUE(armedAt(later));
        dispatch::sourceCancel(far);
        dispatch::sourceCancel(farther);
        cf::runLoopStop();
    });
    cf::runLoopRun();
    other.join();
    EXPECT_EQ(hostos::detail::mainQueueArmedDeadline(), 0u);
}

}  // namespace
