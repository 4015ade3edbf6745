#include "app/core/PatternSource.h"

#include "common/Geometry.h"

namespace orvane::app {

PatternSource::PatternSource() : picture_(orvane::kFrameBytes) {}

std::span<const std::uint8_t> PatternSource::next() {
    source_.next(picture_);
    return picture_;
}

}  // namespace orvane::app
