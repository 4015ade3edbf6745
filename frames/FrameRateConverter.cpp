// Frame-rate conversion by presentation time.
#include "frames/FrameRateConverter.h"

#include <algorithm>

namespace orvane::frames {

std::int64_t FrameRateConverter::release(std::int64_t until) {
    if (!holding_) return 0;
    const std::int64_t count = std::max<std::int64_t>(0, until - next_);
    next_ += count;
    if (count == 0) {
        if (!heldShown_) ++dropped_;
    } else {
        repeated_ += std::uint64_t(count - (heldShown_ ? 0 : 1));
    }
    return count;
}

std::int64_t FrameRateConverter::push(std::int64_t tick) {
    if (!started_ || !holding_) {
        // The timeline starts (or resumes after an input) at the first picture that is due.
        if (!started_)
            next_ = std::max<std::int64_t>(0, tick);
        else
            next_ = std::max(next_, tick);
        started_ = true;
        holding_ = true;
        heldShown_ = false;
        return 0;
    }
    const std::int64_t count = release(tick);
    heldShown_ = false;
    return count;
}

std::int64_t FrameRateConverter::finish(std::int64_t endTick) {
    const std::int64_t count = release(endTick);
    holding_ = false;
    heldShown_ = false;
    return count;
}

}  // namespace orvane::frames
