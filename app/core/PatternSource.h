// The moving, numbered test picture, from the frame library.
#pragma once

#include "app/core/PictureSource.h"
#include "frames/PatternSource.h"

namespace orvane::app {

// Picture n of orvane-framewriter --pattern at tick n. One thread.
class PatternSource final : public PictureSource {
  public:
    bool next(std::span<std::uint8_t> picture) override;
    void invalidate() override { source_.invalidate(); }
    QString error() const override { return {}; }

  private:
    frames::PatternSource source_;
};

}  // namespace orvane::app
