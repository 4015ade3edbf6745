// Frame-rate conversion by presentation time: which source picture each output tick shows.
#pragma once

#include <cstdint>

namespace orvane::frames {

// The output is a run of ticks 0, 1, 2, ... at the output rate. Each source picture comes with its
// tick: its presentation time rounded to the nearest output tick (the caller does the rounding,
// half-way times going to the later tick). Output tick k shows the latest picture, in the order
// pushed, whose tick is at most k: a picture is repeated until the next one is due and dropped when
// a later one is due at the same tick. The output starts at the first picture's tick (or 0,
// whichever is later), so pictures before 0 only ever stand in for tick 0.
//
// The converter only counts; the caller holds the picture. Used by one thread.
class FrameRateConverter {
  public:
    // A new picture at `tick`. Returns how many output ticks the picture held until now covers:
    // the caller writes it that many times (0: it is dropped), then holds the new one.
    std::int64_t push(std::int64_t tick);

    // The held picture is the last one of its input, which ends at `endTick` (the end of the last
    // picture's duration, rounded like the ticks). Returns how many times to write it; afterwards
    // nothing is held and the next input's ticks continue from nextTick().
    std::int64_t finish(std::int64_t endTick);

    // The first output tick not written yet.
    std::int64_t nextTick() const { return next_; }
    bool holding() const { return holding_; }

    // Ticks that showed a picture again, and pictures never shown.
    std::uint64_t repeated() const { return repeated_; }
    std::uint64_t dropped() const { return dropped_; }

  private:
    std::int64_t release(std::int64_t until);

    std::int64_t next_ = 0;
    bool started_ = false;
    bool holding_ = false;
    bool heldShown_ = false;
    std::uint64_t repeated_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace orvane::frames
