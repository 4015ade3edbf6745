// Platform-internal access to the main queue's scheduler, for platform parts that hand work to it.
#pragma once

#include <cstdint>
#include <functional>

namespace hostos::detail {

// Posts `task` to the main queue, due at `dueNS` on the host clock (0: now). Any thread. Same as
// dispatch::after on the main queue, without a queue handle.
void postToMainQueue(std::uint64_t dueNS, std::function<void()> task);
// Yes on the thread currently serving the main queue (inside cf::runLoopRun, or inside a
// VirtualTime call that runs main-queue work).
bool isMainQueueThread();
// While the main queue's thread sleeps in cf::runLoopRun: the absolute host-clock deadline its
// timer is armed at (the earliest delayed task's due time); 0 while it runs, or sleeps waiting for
// a post only. Any thread; for tests.
std::uint64_t mainQueueArmedDeadline();
// How many times a post, a wake or a stop has woken the main queue's sleeping thread; a post that
// leaves what it waits for unchanged is not counted. Counted in the waker's call. Any thread; for
// tests.
std::uint64_t mainQueueWakeups();

}  // namespace hostos::detail
