// The 30 fps schedule of the frames the application writes.
#pragma once

#include <chrono>
#include <cstdint>

namespace orvane::app {

// Tick k is due at start + k × period, whatever the lateness of the ticks before it, so the rate
// does not drift with timer rounding. A tick handled more than a period late skips the ticks it
// missed instead of bursting them (the camera takes one frame per tick anyway). Times are passed
// in, so tests drive it on a clock of their own. A plain value, no thread.
class FramePacer {
  public:
    using Clock = std::chrono::steady_clock;
    explicit FramePacer(std::chrono::nanoseconds period = std::chrono::nanoseconds(33'333'333))
        : period_(period) {}

    // Tick 0 is due at `now`.
    void start(Clock::time_point now);
    // After the current tick was handled at `now`: moves to the next tick that is not yet more
    // than a period overdue, and returns its due time.
    Clock::time_point advance(Clock::time_point now);

    std::uint64_t tick() const { return tick_; }
    Clock::time_point due() const { return start_ + period_ * tick_; }
    // Ticks passed over because the handling of an earlier one was late.
    std::uint64_t skipped() const { return skipped_; }

  private:
    std::chrono::nanoseconds period_;
    Clock::time_point start_{};
    std::uint64_t tick_ = 0;
    std::uint64_t skipped_ = 0;
};

// Events per second over the last second, for the window's "frames acknowledged per second".
// Times are passed in. A plain value, no thread.
class RateMeter {
  public:
    void add(FramePacer::Clock::time_point when);
    // Events in (now - 1 s, now].
    int perSecond(FramePacer::Clock::time_point now);
    void clear() { count_ = 0; }

  private:
    static constexpr int kCapacity = 256;
    FramePacer::Clock::time_point events_[kCapacity]{};
    int head_ = 0;  // the oldest event
    int count_ = 0;
};

}  // namespace orvane::app
