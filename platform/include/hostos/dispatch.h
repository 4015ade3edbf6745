// Dispatch: the main queue served by the main thread's run loop, one-shot and delayed tasks,
// repeating timer sources and counting semaphores with deadlines.
//
// Times are dispatch times: nanoseconds on the host clock (cm::clockGetHostTimeClock). Under
// hostos::testing::VirtualTime both the clock and the main queue are driven by the test.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace dispatch {

using Time = std::uint64_t;
inline constexpr Time TIME_NOW = 0;
inline constexpr Time TIME_FOREVER = ~std::uint64_t{0};
inline constexpr std::uint64_t NSEC_PER_SEC = 1'000'000'000;
inline constexpr std::uint64_t NSEC_PER_MSEC = 1'000'000;

// dispatch_time: `when` (TIME_NOW meaning the current host time) plus delta nanoseconds.
// TIME_FOREVER stays forever, and a sum beyond it saturates to it; a result before the clock's
// origin is 1 (a time long past, never TIME_NOW). Any thread.
Time time(Time when, std::int64_t delta);

using Block = std::function<void()>;

class QueueObject;
// A serial queue. Only the main queue exists; tasks on it run on the main thread, one at a time,
// in the order they became due, while cf::runLoopRun runs (or when a VirtualTime test drives it).
using Queue = std::shared_ptr<QueueObject>;
Queue getMainQueue();

// Runs the block on the queue once the work before it there has finished. Any thread. The queue
// holds the block (and what it captures) until it has run; a block still pending when a
// VirtualTime begins or ends is dropped without running.
void async(const Queue& queue, Block block);
// Runs the block on the queue at `when` or as soon after as the queue is free, never before.
// Any thread. TIME_FOREVER drops the block; a time already passed runs it like async.
void after(Time when, const Queue& queue, Block block);

// ---- Timer sources -------------------------------------------------------------------------

enum class SourceType { Timer };
inline constexpr SourceType SOURCE_TYPE_TIMER = SourceType::Timer;

class SourceObject;
using Source = std::shared_ptr<SourceObject>;

// A new timer source, suspended and without a timer set. The handle and mask must be 0 and the
// queue given; none otherwise. Every operation below may be called from any thread. While resumed
// and not cancelled, the platform keeps the source alive even when the caller drops its handle.
Source sourceCreate(SourceType type, std::uintptr_t handle, std::uintptr_t mask,
                    const Queue& queue);
// First event at `start` (TIME_NOW: the time of this call), then every `interval` ns (0 or
// TIME_FOREVER: once). Deadlines are absolute (start + k * interval), so ticks do not drift; a late
// tick does not move later ones, and a tick more than an interval late skips the deadlines it
// missed rather than firing them in a burst. A tick may come up to `leeway` ns after its deadline;
// it never comes before it (under VirtualTime it comes exactly at it). Setting the timer again
// replaces the old schedule.
void sourceSetTimer(const Source& source, Time start, std::uint64_t interval, std::uint64_t leeway);
// The handler runs on the source's queue. The source holds the block (and what it captures) until
// it is cancelled.
void sourceSetEventHandler(const Source& source, Block handler);
// Starts delivering events.
void resume(const Source& source);
// After sourceCancel returns on the source's queue, the handler never runs again, and the source
// releases its handler (a handler that cancels its own source is released as soon as it returns).
// From another thread, a handler already running finishes before sourceCancel returns, so that
// caller must not hold anything that handler waits for.
void sourceCancel(const Source& source);
bool sourceTestCancel(const Source& source);

// ---- Semaphores ----------------------------------------------------------------------------

class SemaphoreObject;
using Semaphore = std::shared_ptr<SemaphoreObject>;

// A semaphore holding `value`; none when value is negative.
Semaphore semaphoreCreate(long value);
// Adds one; wakes one waiter. Returns non-zero when a waiter was woken. Any thread.
long semaphoreSignal(const Semaphore& semaphore);
// Takes one, waiting until `timeout` (a dispatch time on the host clock; TIME_NOW: do not wait;
// TIME_FOREVER: no deadline) at the latest. 0 when taken, non-zero (49, timed out) when the
// deadline passed first. Any thread. Under VirtualTime the deadline passes when the test moves
// the virtual clock beyond it; a wait on the test's own thread can therefore only end by a signal
// from another thread or by a deadline that has already passed.
long semaphoreWait(const Semaphore& semaphore, Time timeout);

}  // namespace dispatch
