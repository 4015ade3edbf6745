/*
 * Works out when each tick is due and counts the events of the last second.
 */
#include "app/core/FramePacer.h"

namespace orvane::app {

void FramePacer::start(Clock::time_point now) {
    start_ = now;
    tick_ = 0;
    skipped_ = 0;
}

FramePacer::Clock::time_point FramePacer::advance(Clock::time_point now) {
    ++tick_;
    if (now - due() > period_) {
        // The latest tick already due is the one to handle now.
        const std::uint64_t latest = std::uint64_t((now - start_) / period_);
        // With a 33.3 ms period and tick 1 handled at 150 ms, tick_ is now 2 and latest is 4, so
        // skipped_ grows by 2.
        skipped_ += latest - tick_;
        tick_ = latest;
    }
    return due();
}

void RateMeter::add(FramePacer::Clock::time_point when) {
    // When the ring is full the oldest event makes room, so perSecond() tops out at 256.
    if (count_ == kCapacity) {
        head_ = (head_ + 1) % kCapacity;
        --count_;
    }
    events_[(head_ + count_) % kCapacity] = when;
    ++count_;
}

int RateMeter::perSecond(FramePacer::Clock::time_point now) {
    while (count_ > 0 && now - events_[head_] >= std::chrono::seconds(1)) {
        head_ = (head_ + 1) % kCapacity;
        --count_;
    }
    return count_;
}

}  // namespace orvane::app
