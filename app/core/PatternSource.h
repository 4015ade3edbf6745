// The moving, numbered test picture, from the frame library.
#pragma once

#include <vector>

#include "app/core/PictureSource.h"
#include "frames/PatternSource.h"

namespace orvane::app {

// Picture n of orvane-framewriter --pattern at tick n. One thread.
class PatternSource final : public PictureSource {
  public:
    PatternSource();
    std::span<const std::uint8_t> next() override;
    QString error() const override { return {}; }

  private:
    frames::PatternSource source_;
    std::vector<std::uint8_t> picture_;
};

}  // namespace orvane::app
