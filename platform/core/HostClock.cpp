// The host clock: CLOCK_MONOTONIC nanoseconds, or the virtual clock while a test drives time.
#include <time.h>

#include <atomic>

#include "VirtualClock.h"
#include "hostos/media.h"
#include "hostos_internal/clock.h"

namespace hostos::detail {

namespace {
// Gives the process one nanosecond time, taken from CLOCK_MONOTONIC or, while gVirtualActive is
// set, from gVirtualNow. hostTimeNS chooses on each call, so cm's clock and the main queue switch
// together.
std::atomic<bool> gVirtualActive{false};
std::atomic<std::uint64_t> gVirtualNow{0};
}  // namespace

std::uint64_t monotonicTimeNS() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

bool virtualTimeActive() {
    return gVirtualActive.load();
}

std::uint64_t hostTimeNS() {
    if (gVirtualActive.load()) return gVirtualNow.load();
    return monotonicTimeNS();
}

void enterVirtualTime(std::uint64_t startNS) {
    // Stored before the flag, so a thread that sees virtual time active never reads the value from
    // before this start.
    gVirtualNow.store(startNS);
    gVirtualActive.store(true);
}

void leaveVirtualTime() {
    gVirtualActive.store(false);
}

std::uint64_t setVirtualNow(std::uint64_t ns) {
    std::uint64_t cur = gVirtualNow.load();
    // Only moves forward: at 500, a call with 300 returns 500. A failed exchange reloads cur, so a
    // concurrent larger value ends the loop.
    while (cur < ns && !gVirtualNow.compare_exchange_weak(cur, ns)) {
    }
    return gVirtualNow.load();
}

}  // namespace hostos::detail

namespace cm {

Clock clockGetHostTimeClock() {
    return Clock{1};
}

Time clockGetTime(Clock clock) {
    if (clock.id != 1) return kTimeInvalid;
    const std::uint64_t ns = hostos::detail::hostTimeNS();
    Time t;
    t.value = static_cast<TimeValue>(ns);
    // One unit is a nanosecond: 2'500'000'000 means 2.5 s.
    t.timescale = 1'000'000'000;
    t.flags = kTimeFlags_Valid;
    return t;
}

}  // namespace cm
