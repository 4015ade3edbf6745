// The process-wide switch between the monotonic host clock and the virtual clock of tests.
#pragma once

#include <cstdint>

namespace hostos::detail {

// Owned by testing::VirtualTime, which calls these on its own thread; readers on any thread use
// hostTimeNS() and virtualTimeActive() (clock.h).
void enterVirtualTime(std::uint64_t startNS);
void leaveVirtualTime();
// Sets the virtual clock; never moves it backwards. Returns the clock afterwards.
std::uint64_t setVirtualNow(std::uint64_t ns);

// Wakes every semaphore waiter that has a deadline, so that it re-reads the clock (Semaphore.cpp).
void wakeTimedSemaphoreWaiters();

}  // namespace hostos::detail
