// Video geometry shared by every frame in the system: 1280 x 720 BGRA at 30 frames per second.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane {

inline constexpr std::uint32_t FrameWidth = 1280;
inline constexpr std::uint32_t FrameHeight = 720;
// kCVPixelFormatType_32BGRA: bytes in memory order blue, green, red, alpha.
inline constexpr std::uint32_t PixelFormatBGRA = 0x42475241;
inline constexpr std::uint32_t BytesPerPixel = 4;
// Rows travel one after another without padding.
inline constexpr std::uint32_t FrameBytesPerRow = FrameWidth * BytesPerPixel;
inline constexpr std::size_t FrameBytes = std::size_t{FrameBytesPerRow} * FrameHeight;
// The frame duration as a media time: value 1, timescale 30.
inline constexpr std::int64_t FrameDurationValue = 1;
inline constexpr std::int32_t FrameDurationTimescale = 30;
// 1/30 s cut to whole nanoseconds.
inline constexpr std::uint64_t FramePeriodNS = 33'333'333;

static_assert(FrameBytes == 3'686'400);

}  // namespace orvane
