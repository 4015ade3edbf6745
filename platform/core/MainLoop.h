// The main queue's scheduler: tasks ordered by due time, served by cf::runLoopRun or by a
// VirtualTime test.
#pragma once

#include <compare>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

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
    MainLoop() = default;

    mutable std::mutex mutex_;
    std::condition_variable wakeup_;
    std::map<TaskKey, Task> tasks_;  // guarded by mutex_
    std::uint64_t nextSeq_ = 0;      // guarded by mutex_
    int running_ = 0;                // guarded by mutex_: nesting depth of run()
    bool stopRequested_ = false;     // guarded by mutex_
};

}  // namespace hostos::detail
