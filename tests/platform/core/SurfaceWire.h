// What the sharing test and its child process exchange over their socket pair.
#pragma once

#include <cstdint>

namespace surface_test {

// Sent with the buffer's descriptor attached (SCM_RIGHTS).
struct BufferMessage {
    std::uint64_t surfaceID;
    std::uint64_t width;
    std::uint64_t height;
    std::uint64_t bytesPerRow;
    std::uint32_t format;
};

// The pixel the sender writes at (x, y) before sending: B, G, R, A in memory order.
inline std::uint32_t patternPixel(std::uint32_t x, std::uint32_t y) {
    const std::uint32_t b = x & 0xff, g = y & 0xff, r = (x ^ y) & 0xff, a = 0xff;
    return b | g << 8 | r << 16 | a << 24;
}

}  // namespace surface_test
