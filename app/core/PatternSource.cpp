#include "app/core/PatternSource.h"

#include "common/Geometry.h"
#include "contrib/framewriter/Pattern.h"

namespace orvane::app {

PatternSource::PatternSource() : picture_(orvane::FrameBytes) {}

std::span<const std::uint8_t> PatternSource::next() {
    orvane::framewriter::drawPattern(number_++, picture_);
    return picture_;
}

}  // namespace orvane::app
