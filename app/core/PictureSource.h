// Where the pictures the application writes come from: one 1280 x 720 BGRA picture per tick.
#pragma once

#include <QString>
#include <cstdint>
#include <span>

namespace orvane::app {

// Pulled once per 1/30 s tick by the streaming worker, on its thread only.
class PictureSource {
  public:
    virtual ~PictureSource() = default;
    // The picture for the next tick: FrameBytes of opaque BGRA, rows without padding, valid until
    // the next call. Empty when the source failed (error() says why in words); a source that
    // failed gives nothing further, so no broken picture ever reaches the camera.
    virtual std::span<const std::uint8_t> next() = 0;
    virtual QString error() const = 0;
};

}  // namespace orvane::app
