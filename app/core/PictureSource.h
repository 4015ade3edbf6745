// Where the pictures the application writes come from: one 1280 x 720 BGRA picture per tick.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <span>

namespace orvane::app {

// Pulled once per 1/30 s tick by the streaming worker, on its thread only.
class PictureSource {
  public:
    virtual ~PictureSource() = default;
    // Paints the picture for the next tick into `picture`: kFrameBytes of opaque BGRA, rows without
    // padding (the worker's frame output, which gives one of a few buffers). A source may leave
    // bytes alone that hold what it would paint there already when `picture` is the buffer of its
    // previous call; a caller that changed the buffer's bytes itself calls invalidate() first.
    // False when the source failed (error() says why in words), `picture` then holding nothing to
    // show; a source that failed gives nothing further, so no broken picture reaches the camera.
    virtual bool next(std::span<std::uint8_t> picture) = 0;
    // The buffer given last no longer holds what the source painted into it.
    virtual void invalidate() {}
    virtual QString error() const = 0;
    // For a video: where the last picture lies and how long it lasts, in microseconds from its
    // start (none for sources without a timeline), and a move to another point of it.
    virtual std::optional<std::int64_t> positionMicroseconds() const { return std::nullopt; }
    virtual std::optional<std::int64_t> durationMicroseconds() const { return std::nullopt; }
    virtual bool seek(std::int64_t) { return false; }
};

}  // namespace orvane::app
