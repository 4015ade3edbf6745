// Decoding, rate conversion and fitting, one tick at a time.
#include "frames/DecodedSource.h"

extern "C" {
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <cstdio>
#include <utility>

namespace orvane::frames {

// Turns decoded pictures into one painted picture per tick. next() runs a loop over the object's
// state: it shows held_ while pending_ lasts, then takes over next_, then closes an ended input
// and opens the following one, and otherwise decodes. decodeOne() and endInput() paint nothing;
// they set the counts and flags that the loop's next round acts on. Timestamps become ticks from
// origin_, and offset_ places those on the converter's count, which runs on across inputs and
// seeks.
DecodedSource::DecodedSource(DecodedSettings settings)
    : settings_(std::move(settings)),
      fitter_(settings_.framing),
      held_(av_frame_alloc()),
      next_(av_frame_alloc()) {
    tick_ = av_d2q(1.0 / settings_.framesPerSecond, 1 << 20);
    if (!held_ || !next_) {
        state_ = State::Failed;
        error_ = "out of memory";
    } else if (settings_.inputs.empty()) {
        state_ = State::Ended;
    }
}

DecodedSource::~DecodedSource() = default;

FrameSource::Result DecodedSource::fail(const std::string& why) {
    state_ = State::Failed;
    error_ = name_ + ": " + why;
    // Comes after error_ is built, since `why` may belong to the input, as with input_->error() in
    // next().
    input_.reset();
    return Result::Failed;
}

void DecodedSource::invalidate() {
    heldPaintedInto_ = nullptr;
    fitter_.invalidate();
}

void DecodedSource::setFraming(Framing framing) {
    fitter_.setFraming(framing);
    settings_.framing = framing;
    heldPaintedInto_ = nullptr;
}

std::int64_t DecodedSource::toTicks(std::int64_t t) const {
    // Halves round away from zero: with a 1/90000 base and 1/30 ticks, 4500 is 1.5 ticks and gives
    // 2, and -4500 gives -2.
    return av_rescale_q_rnd(t, base_, tick_, AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

FrameSource::Result DecodedSource::next(std::span<std::uint8_t> picture) {
    for (;;) {
        // Tested on each round, because decodeOne() and endInput() report a failure through state_
        // alone.
        if (state_ == State::Failed) return Result::Failed;
        if (state_ == State::Ended) return Result::End;
        if (pending_ > 0 || holdingStill_) {
            // The same buffer as last time still shows held_, so fitting is skipped; a caller that
            // changed its contents must call invalidate() first.
            if (heldPaintedInto_ != picture.data()) {
                std::string why;
                if (!fitter_.fit(*held_, picture, &why)) return fail(why);
                heldPaintedInto_ = picture.data();
            }
            if (pending_ > 0) --pending_;
            ++ticksThisPass_;
            return Result::Picture;
        }
        // Waits until pending_ is used up, as those ticks belong to the old picture; with pending_
        // at 0 the old one gives way at once.
        if (swapPending_) {
            std::swap(held_, next_);
            heldPts_ = nextPts_;
            heldPaintedInto_ = nullptr;
            swapPending_ = false;
        }
        // Looked at after the ticks and the swap, so a broken input still shows the pictures
        // decoded before its error is returned.
        if (inputEnded_) {
            if (endBroken_) return fail(input_->error());
            if (input_->pictures() == 0) return fail("its video stream holds no picture");
            input_.reset();
            ++index_;
        }
        if (!input_) {
            if (index_ == settings_.inputs.size()) {
                // A loop over inputs that show nothing would never end.
                if (!settings_.loop || ticksThisPass_ == 0) {
                    state_ = State::Ended;
                    return Result::End;
                }
                index_ = 0;
                ticksThisPass_ = 0;
            }
            if (!startInput()) return Result::Failed;
            continue;
        }
        decodeOne();
    }
}

bool DecodedSource::startInput() {
    return openAt(settings_.seekMicroseconds);
}

bool DecodedSource::openAt(std::int64_t seekMicroseconds) {
    name_ = displayName(settings_.inputs[index_]);
    std::string why;
    input_ = VideoInput::open(settings_.inputs[index_], &why);
    if (!input_) {
        fail(why);
        return false;
    }
    fitter_.setSourceOrientation(input_->orientation());
    // Where the input cannot seek, the pictures before the point are decoded and skipped.
    const bool sought = seekMicroseconds <= 0 || input_->seek(seekMicroseconds);
    beginTimeline(seekMicroseconds, sought);
    return true;
}

// Shared by openAt() and seek(). It resets what belongs to one input but leaves the converter
// running, so ticks go on without a gap.
void DecodedSource::beginTimeline(std::int64_t seekMicroseconds, bool sought) {
    base_ = input_->timeBase();
    seekMicroseconds_ = seekMicroseconds;
    // The timeline's start in the stream's time base: the first picture, or the seek point from
    // the stream's start (from the first picture when the input does not say where it starts).
    seekOffset_ = av_rescale_q(seekMicroseconds, av::kMicroseconds, base_);
    origin_.reset();
    // Example: a stream starting at 90000 in 1/90000 units, sought to 2 s, has its origin at 90000
    // + 180000 = 270000. Without a seek the origin stays empty and decodeOne() takes it from the
    // first picture, which then lands on local tick 0.
    if (seekMicroseconds > 0 && (sought || input_->startTime())) {
        origin_ = input_->startTime().value_or(0) + seekOffset_;
    }
    stopTick_.reset();
    if (settings_.durationMicroseconds) {
        stopTick_ = av_rescale_q_rnd(*settings_.durationMicroseconds, av::kMicroseconds, tick_,
                                     AV_ROUND_NEAR_INF);
    }
    offset_ = conv_.nextTick();
    nominal_ = input_->nominalFrameDuration();
    endTick_ = 0;  // where the last picture ends, in ticks from the origin
    lastPts_.reset();
    lastDuration_ = 0;
    heldPts_.reset();
    pushed_ = 0;
    pending_ = 0;
    swapPending_ = inputEnded_ = endBroken_ = holdingStill_ = pastEndEnds_ = false;
}

void DecodedSource::decodeOne() {
    const VideoInput::Result result = input_->next(next_.get());
    if (result != VideoInput::Result::Picture) {
        endInput(result == VideoInput::Result::Failed, false);
        return;
    }
    std::int64_t pts = next_->best_effort_timestamp;
    // A picture without a timestamp is placed where the previous one ended, or at 0 when it is the
    // first.
    if (pts == AV_NOPTS_VALUE) pts = lastPts_ ? *lastPts_ + lastDuration_ : 0;
    std::int64_t duration = frameDuration(*next_);
    if (duration == 0) duration = nominal_;
    lastPts_ = pts;
    lastDuration_ = duration;
    if (!origin_) origin_ = pts + seekOffset_;
    // With origin 270000 and duration 3600, a picture at 266400 ends exactly there and is skipped.
    // One at 268000 reaches past it and is kept, with a negative local tick: -2000 / 3000 rounds
    // to -1. A duration still unknown (0) skips nothing.
    if (duration > 0 && pts + duration <= *origin_) return;  // wholly before the seek point
    const std::int64_t local = toTicks(pts - *origin_);
    if (stopTick_ && local >= *stopTick_) {
        endInput(false, true);
        return;
    }
    // The ticks that held_ still gets before this picture takes over; next() counts them down,
    // then swaps.
    pending_ = conv_.push(offset_ + local);
    swapPending_ = true;
    nextPts_ = pts;
    ++pushed_;
    // The maximum keeps the end from moving back when a later picture ends earlier; one of unknown
    // duration counts as a single tick.
    endTick_ = std::max(endTick_, duration > 0 ? toTicks(pts + duration - *origin_) : local + 1);
}

void DecodedSource::endInput(bool broken, bool byDuration) {
    inputEnded_ = true;
    endBroken_ = broken;
    // An input without a picture is left to next(), which has its own message for it, and after
    // seek() an empty remainder is a plain end.
    if (!broken && !byDuration && pushed_ == 0 && input_->pictures() > 0 && !pastEndEnds_) {
        // Every picture lay before the seek point.
        char text[128];
        std::snprintf(text, sizeof text, "nothing to show from %.2f s on: its video ends at %.2f s",
                      double(seekMicroseconds_) / AV_TIME_BASE,
                      double(input_->picturesEndMicroseconds().value_or(0)) / AV_TIME_BASE);
        // fail() drops input_, so the return must follow: the code below reads input_ again.
        fail(text);
        return;
    }
    // The picture is already in held_ here, since next() decodes only when no swap is waiting.
    if (!broken && !byDuration && input_->pictures() == 1 && pushed_ == 1) {
        // A still: held for the duration, or for good.
        if (!stopTick_) {
            holdingStill_ = true;
            return;
        }
        endTick_ = *stopTick_;
    }
    // Cuts a last picture that runs over the limit: an end at tick 302 with a stop at 300 becomes
    // 300.
    if (stopTick_) endTick_ = std::min(endTick_, *stopTick_);
    pending_ = conv_.finish(offset_ + endTick_);
}

bool DecodedSource::seek(std::int64_t microseconds) {
    // The test for no inputs also keeps size() - 1 below from wrapping around.
    if (state_ == State::Failed || holdingStill_ || settings_.inputs.empty()) return false;
    microseconds = std::max<std::int64_t>(0, microseconds);
    if (input_) conv_.finish(conv_.nextTick());  // the picture held is not shown again
    if (state_ == State::Ended) {
        // Played to the end: back into the last input.
        state_ = State::Playing;
        index_ = settings_.inputs.size() - 1;
    }
    if (!input_ || !input_->seek(microseconds)) {
        // An input that cannot seek is opened again and read up to the point.
        if (!openAt(microseconds)) return false;
        pastEndEnds_ = true;
        return true;
    }
    beginTimeline(microseconds, true);
    // Set after beginTimeline(), which clears it.
    pastEndEnds_ = true;
    return true;
}

std::optional<std::int64_t> DecodedSource::durationMicroseconds() const {
    if (!input_) return std::nullopt;
    return input_->durationMicroseconds();
}

// Also none right after a seek, until next() swaps in the first picture from the new place.
std::optional<std::int64_t> DecodedSource::positionMicroseconds() const {
    if (!input_ || !heldPts_) return std::nullopt;
    return av_rescale_q(*heldPts_ - input_->startTime().value_or(0), base_, av::kMicroseconds);
}

}  // namespace orvane::frames
