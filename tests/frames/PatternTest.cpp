// The frame writer's test pattern: every picture of a run tells itself apart, pictures are
// reproducible, opaque, and the longest numbers still fit.
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string_view>
#include <vector>

#include "common/Geometry.h"
#include "frames/Pattern.h"

namespace orvane::frames {
namespace {

TEST(Pattern, PicturesOfARunAreDistinctReproducibleAndOpaque) {
    std::vector<std::uint8_t> pixels(kFrameBytes);
    std::set<std::size_t> hashes;  // the library's string hash: fast in every build type
    for (std::uint64_t n = 0; n < 100; ++n) {
        drawPattern(n, pixels);
        hashes.insert(std::hash<std::string_view>{}(
            {reinterpret_cast<const char*>(pixels.data()), pixels.size()}));
        if (n % 37 == 0) {
            for (std::size_t i = 3; i < pixels.size(); i += 4) ASSERT_EQ(pixels[i], 255) << n;
        }
    }
    EXPECT_EQ(hashes.size(), 100u);
    // Drawing over an older picture gives the same bytes as drawing into fresh memory.
    std::vector<std::uint8_t> fresh(kFrameBytes);
    drawPattern(123, fresh);
    drawPattern(123, pixels);
    EXPECT_EQ(fresh, pixels);
}

// The digits are the only white of the picture (bars, band and panel never are): the largest
// number's twenty digits are twenty runs of white columns, all inside the frame. Its picture and
// the one 480 below it have the same bars and band (they repeat every 160 and 120 numbers), so
// they differ only where the digits were drawn.
TEST(Pattern, LargestNumberFitsAndDiffersFromItsNeighbourByItsDigits) {
    constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint8_t> a(kFrameBytes), b(kFrameBytes);
    drawPattern(kLargest, a);
    drawPattern(kLargest - 480, b);
    EXPECT_TRUE(a != b) << "the digits of the two numbers left no mark";

    std::vector<bool> whiteColumn(kFrameWidth, false);
    for (std::size_t y = 0; y < kFrameHeight; ++y) {
        for (std::size_t x = 0; x < kFrameWidth; ++x) {
            const std::uint8_t* p = a.data() + y * kFrameBytesPerRow + x * 4;
            if (p[0] == 255 && p[1] == 255 && p[2] == 255) whiteColumn[x] = true;
        }
    }
    int runs = 0;
    for (std::size_t x = 0; x < kFrameWidth; ++x)
        runs += whiteColumn[x] && (x == 0 || !whiteColumn[x - 1]);
    EXPECT_EQ(runs, 20);
    EXPECT_FALSE(whiteColumn.front());
    EXPECT_FALSE(whiteColumn.back());
}

TEST(Pattern, HashIsStandardFnv1a64) {
    const std::uint8_t text[] = {'a'};
    EXPECT_EQ(fnv1a64({}), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a64(text), 0xaf63dc4c8601ec8cull);
}

}  // namespace
}  // namespace orvane::frames
