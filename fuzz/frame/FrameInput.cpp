// Feeds arbitrary bytes to the frame stream reader until it answers no or raises, and checks that
// its answer agrees with where the input ends.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "Inputs.h"
#include "bridge/FrameStream.h"
#include "common/Geometry.h"

namespace {
constexpr std::size_t FrameStride = orvane::kFrameHeaderBytes + orvane::kFrameBytes;
}

int fuzz::frameInput(const std::uint8_t* data, std::size_t size) {
    static orvane::Frame frame;  // one frame for the whole run, as the bridge keeps one
    orvane::MemoryInput input({data, size});
    std::size_t frames = 0;
    try {
        while (orvane::readFrame(input, frame)) {
            if (frame.pixels.size() != orvane::kFrameBytes ||
                std::memcmp(frame.pixels.data(), data + frames * FrameStride + 32,
                            orvane::kFrameBytes) != 0) {
                std::abort();
            }
            ++frames;
        }
        // A clean end comes only directly after the last complete frame.
        if (frames * FrameStride != size) std::abort();
    } catch (const std::runtime_error& e) {
        const std::size_t left = size - frames * FrameStride;
        if (std::strcmp(e.what(), "TRUNCATED_FRAME") == 0) {
            // Only a header that passed, then fewer payload bytes than a frame.
            if (left < orvane::kFrameHeaderBytes || left >= FrameStride) std::abort();
            const auto expected = orvane::encodeHeader(frame.sequence);
            if (std::memcmp(expected.data(), data + frames * FrameStride, 32) != 0) std::abort();
        } else if (std::strcmp(e.what(), "INVALID_FRAME_HEADER") == 0) {
            if (left >= orvane::kFrameHeaderBytes) {
                // The header must differ from every valid one in its first 24 bytes.
                const auto valid = orvane::encodeHeader(0);
                if (std::memcmp(valid.data(), data + frames * FrameStride, 24) == 0) std::abort();
            }
        } else {
            std::abort();
        }
    }
    return 0;
}
