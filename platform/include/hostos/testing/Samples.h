// Numbered test pictures for the platform's own test programs, tests and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hostos/media.h"

namespace hostos::testing {

// A width x height BGRA pixel buffer in shared memory whose rows are filled with number's low byte
// and whose first 8 bytes then hold `number` (native byte order), so that a reader can tell
// pictures apart from their first bytes. None when the platform refuses the buffer.
cv::PixelBuffer numberedPicture(std::uint64_t number, std::size_t width, std::size_t height);

// A ready sample buffer around numberedPicture, lasting 1/30 s and stamped with the host clock.
// None when a platform call fails.
cm::SampleBuffer numberedSample(std::uint64_t number, std::size_t width = 64,
                                std::size_t height = 48);

}  // namespace hostos::testing
