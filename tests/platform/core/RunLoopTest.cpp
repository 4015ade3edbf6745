// The real run loop: cf::runLoopRun on the main thread serves the main queue's tasks, delayed
// tasks and timers until another thread stops it.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "hostos/cf.h"
#include "hostos/dispatch.h"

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

}  // namespace
