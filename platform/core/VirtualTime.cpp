// Virtual time for tests: the test thread drives the host clock and serves the main queue.
#include "hostos/testing/VirtualTime.h"

#include <atomic>
#include <cstdlib>

#include "MainLoop.h"
#include "VirtualClock.h"
#include "hostos_internal/clock.h"

namespace hostos::testing {

namespace {

std::atomic<bool> gInstance{false};

// Pending main-queue work belongs to the time domain it was posted in; it is dropped (and its
// captures released, outside the scheduler's lock) when the domain changes.
void discardPendingWork() {
    auto discarded = detail::MainLoop::instance().takeAll();
    discarded.clear();
}

// Moves the virtual clock and lets everyone who reads it know.
void moveClockTo(std::uint64_t ns) {
    if (detail::hostTimeNS() >= ns) return;
    detail::setVirtualNow(ns);
    detail::wakeTimedSemaphoreWaiters();
    detail::MainLoop::instance().wake();
}

}  // namespace

VirtualTime::VirtualTime(std::uint64_t startNS) {
    if (gInstance.exchange(true)) std::abort();  // at most one per process
    discardPendingWork();
    detail::enterVirtualTime(startNS);
}

VirtualTime::~VirtualTime() {
    discardPendingWork();
    detail::leaveVirtualTime();
    detail::wakeTimedSemaphoreWaiters();  // virtual deadlines now read against the real clock
    detail::MainLoop::instance().wake();
    gInstance.store(false);
}

std::uint64_t VirtualTime::now() const {
    return detail::hostTimeNS();
}

int VirtualTime::runUntilIdle() {
    detail::MainLoop::ServingScope serving;
    auto& loop = detail::MainLoop::instance();
    int ran = 0;
    detail::TaskKey key;
    detail::Task task;
    while (loop.popDue(detail::hostTimeNS(), &key, &task)) {
        task();
        task = nullptr;
        ++ran;
    }
    return ran;
}

void VirtualTime::advance(std::uint64_t ns) {
    const std::uint64_t start = detail::hostTimeNS();
    advanceTo(ns > ~std::uint64_t{0} - start ? ~std::uint64_t{0} : start + ns);
}

void VirtualTime::advanceTo(std::uint64_t timeNS) {
    detail::MainLoop::ServingScope serving;
    auto& loop = detail::MainLoop::instance();
    detail::TaskKey key;
    detail::Task task;
    // Each task runs with the clock at its own due time; tasks it posts that fall due before
    // timeNS are taken in their turn.
    while (loop.popDue(timeNS, &key, &task)) {
        moveClockTo(key.due);
        task();
        task = nullptr;
    }
    moveClockTo(timeNS);
    runUntilIdle();
}

std::uint64_t VirtualTime::nextDue() const {
    return detail::MainLoop::instance().nextDue();
}

}  // namespace hostos::testing
