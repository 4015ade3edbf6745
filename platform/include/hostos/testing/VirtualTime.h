// Virtual time for tests: the host clock, dispatch times, the main queue, its timers and delayed
// tasks, and semaphore deadlines, all driven explicitly by the test instead of by the wall clock.
#pragma once

#include <cstdint>

namespace hostos::testing {

// While an instance exists (at most one per process; a second one aborts), cm::clockGetTime of
// the host clock and dispatch::time read the virtual clock, and main-queue work runs only inside
// the calls below, on the calling thread, which acts as the main thread. Construct it before
// anything that reads the clock or posts to the main queue: main-queue work still pending when it
// is constructed or destroyed is dropped without running (releasing what it captures), so each
// test starts with an empty main queue and a timer left running stops with its test.
// The calls below belong to the thread that constructed the instance; other threads may post to
// the main queue, signal and wait on semaphores meanwhile.
class VirtualTime {
  public:
    explicit VirtualTime(std::uint64_t startNS = 1'000'000'000);
    ~VirtualTime();
    VirtualTime(const VirtualTime&) = delete;
    VirtualTime& operator=(const VirtualTime&) = delete;

    std::uint64_t now() const;

    // Runs every main-queue task that is due at the current virtual time, including tasks that
    // those tasks post and that are due at once. Returns the number of tasks run.
    int runUntilIdle();
    // Moves the clock forward by `ns`, running each timer event and delayed task at its own due
    // time, in time order (the clock reads each task's due time while it runs), then runs what is
    // due at the end. Semaphore waiters on other threads whose deadline has passed wake up.
    void advance(std::uint64_t ns);
    void advanceTo(std::uint64_t timeNS);
    // The due time of the earliest pending main-queue task or timer event, or ~0 when none.
    std::uint64_t nextDue() const;
};

}  // namespace hostos::testing
