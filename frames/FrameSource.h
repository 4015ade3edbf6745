// What the camera shows, one 1280 x 720 BGRA picture per tick, pulled by whoever writes it out.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace orvane::frames {

// A source of pictures for consecutive ticks of the output rate (30 a second unless a source
// says otherwise). Sources do not pace: the caller asks for the next tick's picture when it wants
// it (a Pacer for real time, at once for files converted as fast as they decode) and writes it out.
//
// An instance belongs to the one thread that calls it (the writer's streaming thread); nothing in
// it may be called from another thread at the same time, and it calls back to no one.
class FrameSource {
  public:
    enum class Result {
        Picture,  // `picture` holds the tick's picture
        End,      // the source has no more pictures; later calls give End again
        Failed,   // the source broke off; error() says why, later calls give Failed again
    };

    virtual ~FrameSource() = default;

    // Paints the next tick's picture into `picture`: kFrameBytes long, rows of kFrameBytesPerRow
    // bytes, every pixel opaque. A source may leave bytes alone that hold what it would paint
    // there already (black bars, a picture shown again) when `picture` is the buffer of its
    // previous call: a caller that changes the buffer's bytes itself calls invalidate() first.
    virtual Result next(std::span<std::uint8_t> picture) = 0;

    // The buffer given last no longer holds what the source painted into it.
    virtual void invalidate() {}

    // After Failed: one line saying what broke, starting with the input's name where it has one
    // ("clip.mp4: its video breaks off at 1.20 s of 2.00 s (cut short or damaged)").
    virtual const std::string& error() const = 0;
};

}  // namespace orvane::frames
