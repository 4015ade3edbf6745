// The main queue's scheduler: tasks ordered by due time, served by cf::runLoopRun or by a
// VirtualTime test.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "hostos_internal/unique_fd.h"

namespace hostos::detail {

struct TaskKey {
    std::uint64_t due = 0;  // host-clock nanoseconds
    std::uint64_t seq = 0;  // posting order among tasks due at the same time
    friend auto operator<=>(const TaskKey&, const TaskKey&) = default;
};

using Task = std::function<void()>;

// One per process. Posting and removing work from any thread; tasks run on the serving thread
// (the one inside run() or inside a VirtualTime call), one at a time, in (due, seq) order.
// Tasks are always run and destroyed outside the lock, so a task may post, remove or stop freely.
//
// While run() has nothing due it sleeps in poll() on two descriptors: a timerfd armed at the
// earliest task's due time as an absolute CLOCK_MONOTONIC deadline (timerfd expiries are not
// stretched by the thread's timer slack, and an absolute deadline does not move by the time it
// takes to arm it), and an eventfd that a post making an earlier task, wake() or stop() writes.
// A post that does not change what the loop waits for wakes nobody.
class MainLoop {
  public:
    static MainLoop& instance();

    TaskKey post(std::uint64_t due, Task task);
    // The removed task (for its owner to destroy outside any lock), or an empty one when it had
    // already run or been discarded.
    Task remove(TaskKey key);
    // Takes the earliest task due at or before `limit`. False when there is none.
    bool popDue(std::uint64_t limit, TaskKey* key, Task* task);
    // The earliest due time, or ~0 when nothing is pending.
    std::uint64_t nextDue() const;
    // Empties the queue and hands the tasks to the caller (VirtualTime, between tests).
    std::vector<Task> takeAll();
    // Wakes a waiting run() so it re-reads the clock.
    void wake();
    // The absolute host-clock deadline run()'s timer is armed at while it waits (0: it waits for
    // a post or a wake only). Any thread; for tests.
    std::uint64_t armedDeadline() const;
    // How many times a post, wake() or stop() has woken the sleeping serving thread. Counted when
    // the waker decides to wake, so a caller sees its own call counted (or not) on return. Any
    // thread; for tests.
    std::uint64_t wakeups() const;

    // cf::runLoopRun and cf::runLoopStop.
    void run();
    void stop();

    // Marks the calling thread as the main queue's thread while it lives.
    class ServingScope {
      public:
        ServingScope();
        ~ServingScope();
        ServingScope(const ServingScope&) = delete;
        ServingScope& operator=(const ServingScope&) = delete;

      private:
        bool previous_;
    };
    static bool isServingThread();

  private:
    MainLoop();
    // Sleeps until `deadline` (0: none), a wake or a post of an earlier task. Called with the lock
    // held, returns with it held; sleeps without it.
    void waitLocked(std::unique_lock<std::mutex>& lock, std::uint64_t deadline);
    // Wakes a run() that sleeps. Not under the lock, so that the woken thread does not first block
    // on it.
    void signal();

    const UniqueFD timer_;  // timerfd on CLOCK_MONOTONIC, read and armed by the serving thread
    const UniqueFD event_;  // eventfd, written by wakers

    mutable std::mutex mutex_;
    std::map<TaskKey, Task> tasks_;  // guarded by mutex_
    bool waiting_ = false;           // guarded by mutex_: run() sleeps in poll
    std::uint64_t waitingFor_ = 0;   // guarded by mutex_: its deadline (0: none)
    std::uint64_t armed_ = 0;        // guarded by mutex_: the timer's deadline (0: disarmed)
    std::uint64_t nextSeq_ = 0;      // guarded by mutex_
    std::uint64_t wakeups_ = 0;      // guarded by mutex_
    int running_ = 0;                // guarded by mutex_: nesting depth of run()
    bool stopRequested_ = false;     // guarded by mutex_
};

}  // namespace hostos::detail
