// Video geometry shared by every frame in the system: 1280 x 720 BGRA at 30 frames per second.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane {

inline constexpr std::uint32_t kFrameWidth = 1280;
inline constexpr std::uint32_t kFrameHeight = 720;
// kCVPixelFormatType_32BGRA: bytes in memory order blue, green, red, alpha.
inline constexpr std::uint32_t kPixelFormatBGRA = 0x42475241;
inline constexpr std::uint32_t kBytesPerPixel = 4;
// Rows travel one after another without padding.
inline constexpr std::uint32_t kFrameBytesPerRow = kFrameWidth * kBytesPerPixel;
inline constexpr std::size_t kFrameBytes = std::size_t{kFrameBytesPerRow} * kFrameHeight;
// The frame duration as a media time: value 1, timescale 30.
inline constexpr std::int64_t kFrameDurationValue = 1;
inline constexpr std::int32_t kFrameDurationTimescale = 30;
// 1/30 s cut to whole nanoseconds.
inline constexpr std::uint64_t kFramePeriodNS = 33'333'333;

static_assert(kFrameBytes == 3'686'400);

}  // namespace orvane
