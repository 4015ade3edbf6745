// Absolute-schedule pacing.
#include "frames/Pacer.h"

#include <thread>

namespace orvane::frames {
namespace {

class SteadyPaceClock final : public PaceClock {
  public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void sleepUntil(time_point when) override { std::this_thread::sleep_until(when); }
};

}  // namespace

PaceClock& steadyPaceClock() {
    static SteadyPaceClock clock;
    return clock;
}

void Pacer::waitFor(std::uint64_t number) {
    // The first number asked for is due at once, whatever it is: at 30 a second, a first call with
    // 90 sets the start 3 s back.
    if (!start_)
        start_ = clock_.now() - std::chrono::duration_cast<PaceClock::time_point::duration>(
                                    std::chrono::duration<double>(double(number) / rate_));
    // Counted from the fixed start, not from the previous frame, so a late wake-up doesn't delay
    // later frames.
    const auto due = *start_ + std::chrono::duration_cast<PaceClock::time_point::duration>(
                                   std::chrono::duration<double>(double(number) / rate_));
    if (clock_.now() < due) clock_.sleepUntil(due);
}

}  // namespace orvane::frames
