// The test picture, numbered by tick.
#include "frames/PatternSource.h"

#include "frames/Pattern.h"

namespace orvane::frames {

FrameSource::Result PatternSource::next(std::span<std::uint8_t> picture) {
    drawPattern(number_++, picture);
    return Result::Picture;
}

}  // namespace orvane::frames
