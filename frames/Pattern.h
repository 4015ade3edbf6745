// The moving, numbered test picture of orvane-framewriter --pattern.
#pragma once

#include <cstdint>
#include <span>

namespace orvane::frames {

// Paints picture `number` into `pixels` (one 1280 x 720 BGRA frame, kFrameBytes long): eight colour
// bars that move 8 pixels left per number, a dark band that moves 6 rows down per number, and the
// number itself in decimal, white on black, in a panel in the middle. Every pixel is opaque.
// Pictures of different numbers differ; the same number always gives the same bytes.
void drawPattern(std::uint64_t number, std::span<std::uint8_t> pixels);

// 64-bit FNV-1a over the bytes: the hash that hostos-read --log reports for the same picture.
std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes);

}  // namespace orvane::frames
