// The moving, numbered test picture.
#pragma once

#include <vector>

#include "app/core/PictureSource.h"

namespace orvane::app {

// Picture n of orvane-framewriter --pattern at tick n. One thread.
class PatternSource final : public PictureSource {
  public:
    PatternSource();
    std::span<const std::uint8_t> next() override;
    QString error() const override { return {}; }

  private:
    std::vector<std::uint8_t> picture_;
    std::uint64_t number_ = 0;
};

}  // namespace orvane::app
