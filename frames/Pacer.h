// Writing frames on an absolute schedule: frame n goes out at start + n / rate.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace orvane::frames {

// Where the pacer reads the time and waits. The real one is steady_clock and sleep_until; tests
// pass their own and move time by hand.
class PaceClock {
  public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~PaceClock() = default;
    virtual time_point now() = 0;
    virtual void sleepUntil(time_point when) = 0;
};

PaceClock& steadyPaceClock();

// Paces output frame numbers 0, 1, 2, ... at `framesPerSecond`: the schedule starts when frame 0
// is due, and frame n is due at start + n / rate whatever the lateness of frames before it, so the
// rate does not drift; a frame that is already late goes out at once. Used by one thread.
class Pacer {
  public:
    Pacer(PaceClock& clock, double framesPerSecond) : clock_(clock), rate_(framesPerSecond) {}

    // Returns once frame `number` is due; numbers must not decrease.
    void waitFor(std::uint64_t number);

  private:
    PaceClock& clock_;
    double rate_;
    std::optional<PaceClock::time_point> start_;
};

}  // namespace orvane::frames
