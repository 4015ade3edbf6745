// One picture, the same at every tick: the card shown while stopped, a frozen picture.
#pragma once

#include <QImage>
#include <algorithm>
#include <vector>

#include "app/core/PictureSource.h"

namespace orvane::app {

// One thread.
class HeldPictureSource final : public PictureSource {
  public:
    // `picture`: kFrameBytes of opaque BGRA.
    explicit HeldPictureSource(std::span<const std::uint8_t> picture)
        : picture_(picture.begin(), picture.end()) {}
    // Copies the picture into a buffer other than the one painted last.
    bool next(std::span<std::uint8_t> picture) override {
        if (picture.data() != paintedInto_)
            std::copy(picture_.begin(), picture_.end(), picture.begin());
        paintedInto_ = picture.data();
        return true;
    }
    void invalidate() override { paintedInto_ = nullptr; }
    QString error() const override { return {}; }

  private:
    std::vector<std::uint8_t> picture_;
    const std::uint8_t* paintedInto_ = nullptr;
};

// The card the camera shows while the application is stopped and no picture of the person's own
// was chosen: "Camera paused" on a dark background, 1280 x 720 BGRA, the same bytes at every call.
// Needs a QGuiApplication (it draws text).
std::vector<std::uint8_t> pausedCard();

}  // namespace orvane::app
