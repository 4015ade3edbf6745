// Test picture: colour bars, a moving band and the picture's number in a 5 x 7 digit font.
#include "frames/Pattern.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <string>

#include "common/Geometry.h"

namespace orvane::frames {
namespace {

// Rows of each digit, top first; bit 4 is the leftmost column.
constexpr std::uint8_t kDigits[10][7] = {
    {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e},  // 0
    {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e},  // 1
    {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f},  // 2
    {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e},  // 3
    {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02},  // 4
    {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e},  // 5
    {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e},  // 6
    {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 7
    {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e},  // 8
    {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c},  // 9
};

// The members stand in the picture's byte order, so the positional colours below read blue first:
// {16, 235, 235, 255} is yellow.
struct Bgra {
    std::uint8_t b, g, r, a;
};

// White, yellow, cyan, green, magenta, red, blue, grey.
constexpr Bgra kBars[8] = {{235, 235, 235, 255}, {16, 235, 235, 255}, {235, 235, 16, 255},
                           {16, 235, 16, 255},   {235, 16, 235, 255}, {16, 16, 235, 255},
                           {235, 16, 16, 255},   {128, 128, 128, 255}};

constexpr std::uint32_t kWidth = kFrameWidth;
constexpr std::uint32_t kHeight = kFrameHeight;

// Checks no bounds: x and y must lie inside the frame, which fill() ensures by clipping and
// drawPattern() by its loop limits.
void put(std::span<std::uint8_t> pixels, std::uint32_t x, std::uint32_t y, Bgra c) {
    std::uint8_t* p = pixels.data() + std::size_t(y) * kFrameBytesPerRow + std::size_t(x) * 4;
    p[0] = c.b;
    p[1] = c.g;
    p[2] = c.r;
    p[3] = c.a;
}

// Clips at the right and bottom edges and doesn't wrap round; x0 + w and y0 + h must not overflow
// 32 bits.
void fill(std::span<std::uint8_t> pixels, std::uint32_t x0, std::uint32_t y0, std::uint32_t w,
          std::uint32_t h, Bgra c) {
    for (std::uint32_t y = y0; y < std::min(y0 + h, kHeight); ++y) {
        for (std::uint32_t x = x0; x < std::min(x0 + w, kWidth); ++x) put(pixels, x, y, c);
    }
}

}  // namespace

void drawPattern(std::uint64_t number, std::span<std::uint8_t> pixels) {
    assert(pixels.size() == kFrameBytes);
    // The bars: one row painted, then copied to every row.
    const auto shift = std::uint32_t((number * 8) % kWidth);
    // Each bar is 160 pixels wide. For number 1 the shift is 8, so the first bar ends at x = 152,
    // and column 1279 shows the first bar again.
    for (std::uint32_t x = 0; x < kWidth; ++x)
        put(pixels, x, 0, kBars[((x + shift) % kWidth) / (kWidth / 8)]);
    for (std::uint32_t y = 1; y < kHeight; ++y) {
        std::memcpy(pixels.data() + std::size_t(y) * kFrameBytesPerRow, pixels.data(),
                    kFrameBytesPerRow);
    }
    const auto band = std::uint32_t((number * 6) % kHeight);
    // Filled row by row because the band wraps: number 119 starts it at row 714, so it covers rows
    // 714 to 719 and then 0 to 17.
    for (std::uint32_t y = band; y < band + 24; ++y) {
        fill(pixels, 0, y % kHeight, kWidth, 1, {40, 40, 40, 255});
    }

    const std::string digits = std::to_string(number);
    const auto count = std::uint32_t(digits.size());
    // Cells of 6 x 8 font pixels (one column and one row of spacing); as large as fits, up to 12.
    const std::uint32_t scale = std::clamp<std::uint32_t>((kWidth - 64) / (count * 6), 1, 12);
    // The last digit needs no spacing column, hence the minus. The longest number has 20 digits:
    // scale 10, text 1190 wide and panel 1230, which still fits in 1280, so panelX can't
    // underflow.
    const std::uint32_t textW = count * 6 * scale - scale, textH = 7 * scale;
    const std::uint32_t pad = 2 * scale;
    const std::uint32_t panelW = textW + 2 * pad, panelH = textH + 2 * pad;
    const std::uint32_t panelX = (kWidth - panelW) / 2, panelY = (kHeight - panelH) / 2;
    fill(pixels, panelX, panelY, panelW, panelH, {0, 0, 0, 255});
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto& glyph = kDigits[digits[i] - '0'];
        for (std::uint32_t row = 0; row < 7; ++row) {
            for (std::uint32_t col = 0; col < 5; ++col) {
                // Column 0 tests bit 4. A row of 0x0e (01110) paints columns 1 to 3 and leaves the
                // black panel showing at both ends.
                if ((glyph[row] >> (4 - col) & 1) == 0) continue;
                fill(pixels, panelX + pad + (i * 6 + col) * scale, panelY + pad + row * scale,
                     scale, scale, {255, 255, 255, 255});
            }
        }
    }
}

std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    // The byte is mixed in before the multiplication, which wraps modulo 2^64; swapping the two
    // steps would give FNV-1, a different hash. Empty input returns the starting value.
    for (const std::uint8_t b : bytes) hash = (hash ^ b) * 0x100000001b3ull;
    return hash;
}

}  // namespace orvane::frames
