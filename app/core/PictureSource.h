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
    // The picture for the next tick: kFrameBytes of opaque BGRA, rows without padding, valid until
    // the next call. Empty when the source failed (error() says why in words); a source that
    // failed gives nothing further, so no broken picture ever reaches the camera.
    virtual std::span<const std::uint8_t> next() = 0;
    virtual QString error() const = 0;
    // For a video: where the last picture lies and how long it lasts, in microseconds from its
    // start (none for sources without a timeline), and a move to another point of it.
    virtual std::optional<std::int64_t> positionMicroseconds() const { return std::nullopt; }
    virtual std::optional<std::int64_t> durationMicroseconds() const { return std::nullopt; }
    virtual bool seek(std::int64_t) { return false; }
};

}  // namespace orvane::app
