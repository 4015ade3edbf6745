// Decoded video (files, URLs, standard input, capture devices, still pictures) as a frame source:
// decoded, converted to the output rate by presentation time, turned and fitted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frames/FrameRateConverter.h"
#include "frames/FrameSource.h"
#include "frames/LibAv.h"
#include "frames/PictureFitter.h"
#include "frames/Placement.h"
#include "frames/VideoInput.h"

namespace orvane::frames {

struct DecodedSettings {
    std::vector<InputSource> inputs = {};  // played one after another
    Framing framing = {};
    double framesPerSecond = 30;                            // the tick rate
    bool loop = false;                                      // play the inputs again and again
    std::int64_t seekMicroseconds = 0;                      // where each input starts
    std::optional<std::int64_t> durationMicroseconds = {};  // at most this much of each input
};

// Tick k shows the latest picture whose presentation time, counted from where its input starts
// (the first picture, or the seek point from the stream's start) and rounded to the nearest tick,
// is at most k; the next input's ticks continue where the previous one's last picture ended. An
// input that holds one picture (a PNG, a JPEG, a single frame) is a still: it is shown for the
// whole duration when one is set, otherwise on every tick from then on, so inputs after it do not
// play. Pictures come upright as the stream's display matrix asks, then turned as the framing
// says; interlaced video is deinterlaced.
//
// Inputs are opened at the first next() that reaches them, so opening errors come from next().
// One thread, as FrameSource says; the position and duration are that thread's to ask as well.
class DecodedSource final : public FrameSource {
  public:
    explicit DecodedSource(DecodedSettings settings);
    ~DecodedSource() override;

    Result next(std::span<std::uint8_t> picture) override;
    const std::string& error() const override { return error_; }
    void invalidate() override;

    // Take effect at the next tick: the picture shown then is fitted anew.
    void setFraming(Framing framing);
    void setLoop(bool loop) { settings_.loop = loop; }

    // Goes on from `microseconds` into the input now playing (from its start), or into the last
    // input once all ended; the next picture comes from there, on the next tick (a point past the
    // end ends the input, as playing to it would). False after Failed, or while a still is held.
    bool seek(std::int64_t microseconds);
    // Of the input now playing: how long it declares to last, and where the picture of the last
    // tick lies in it (both from its start; none before its first picture).
    std::optional<std::int64_t> durationMicroseconds() const;
    std::optional<std::int64_t> positionMicroseconds() const;
    // The input now playing is a still picture, held.
    bool holdingStill() const { return holdingStill_; }

    // Ticks that showed a picture again, and pictures no tick showed.
    std::uint64_t repeated() const { return conv_.repeated(); }
    std::uint64_t dropped() const { return conv_.dropped(); }

  private:
    enum class State { Playing, Ended, Failed };

    Result fail(const std::string& why);
    bool startInput();                           // false: failed
    bool openAt(std::int64_t seekMicroseconds);  // the input at index_
    void beginTimeline(std::int64_t seekMicroseconds, bool sought);
    void decodeOne();
    void endInput(bool broken, bool byDuration);
    std::int64_t toTicks(std::int64_t t) const;

    DecodedSettings settings_;
    State state_ = State::Playing;
    std::string error_;
    FrameRateConverter conv_;
    PictureFitter fitter_;
    AVRational tick_{1, 30};
    av::Frame held_, next_;
    const std::uint8_t* heldPaintedInto_ = nullptr;  // the buffer that shows held_ already
    std::uint64_t ticksThisPass_ = 0;                // over all inputs, for --loop

    // The input now playing.
    std::size_t index_ = 0;
    std::unique_ptr<VideoInput> input_;
    std::string name_;
    AVRational base_{1, 1};
    std::int64_t seekMicroseconds_ = 0;
    std::int64_t seekOffset_ = 0;
    std::optional<std::int64_t> origin_;
    std::optional<std::int64_t> stopTick_;
    std::int64_t offset_ = 0;
    std::int64_t nominal_ = 0;
    std::int64_t endTick_ = 0;
    std::optional<std::int64_t> lastPts_;
    std::int64_t lastDuration_ = 0;
    std::int64_t nextPts_ = 0;
    std::optional<std::int64_t> heldPts_;
    std::uint64_t pushed_ = 0;   // pictures of this input given to the converter
    std::int64_t pending_ = 0;   // ticks that show held_ before anything else happens
    bool swapPending_ = false;   // after them, next_ is the picture held
    bool inputEnded_ = false;    // after them, the input is done
    bool endBroken_ = false;     // ... having failed
    bool holdingStill_ = false;  // held_ shows on every tick from now on
    bool pastEndEnds_ = false;   // seek() went past the end: the input just ends
};

}  // namespace orvane::frames
