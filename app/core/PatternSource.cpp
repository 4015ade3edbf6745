/*
 * Paints each tick's picture with the frame library's generator.
 */
#include "app/core/PatternSource.h"

namespace orvane::app {

bool PatternSource::next(std::span<std::uint8_t> picture) {
    return source_.next(picture) == frames::FrameSource::Result::Picture;
}

}  // namespace orvane::app
