// Reading pixels of a 1280 x 720 BGRA frame in the application's source tests, and the frames a
// source paints.
#pragma once

#include <QtGlobal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/Geometry.h"

namespace apptest {

// The BGRA pixel at (x, y) of a frame, as 0xAARRGGBB.
inline quint32 pixel(std::span<const std::uint8_t> frame, int x, int y) {
    const std::uint8_t* p = frame.data() + (std::size_t(y) * orvane::kFrameWidth + x) * 4;
    return quint32(p[3]) << 24 | quint32(p[2]) << 16 | quint32(p[1]) << 8 | p[0];
}

// Near enough for a colour the scaler reproduces away from edges.
inline bool near(quint32 a, quint32 b) {
    for (int shift = 0; shift < 32; shift += 8) {
        if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > 6) return false;
    }
    return true;
}

// A source's pictures painted into a frame of the test's own, as the streaming worker paints them
// into its frame output: empty when the source failed.
class Painted {
  public:
    template <class Source>
    std::span<const std::uint8_t> next(Source& source) {
        if (!source.next(frame_)) return {};
        return frame_;
    }

  private:
    std::vector<std::uint8_t> frame_ = std::vector<std::uint8_t>(orvane::kFrameBytes);
};

}  // namespace apptest
