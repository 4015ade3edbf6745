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
    std::vector<std::uint8_t> pixels(FrameBytes);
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
    std::vector<std::uint8_t> fresh(FrameBytes);
    drawPattern(123, fresh);
    drawPattern(123, pixels);
    EXPECT_EQ(fresh, pixels);
}

TEST(Pattern, LargestNumberFitsAndDiffersFromItsNeighbour) {
    std::vector<std::uint8_t> a(FrameBytes), b(FrameBytes);
    drawPattern(std::numeric_limits<std::uint64_t>::max(), a);
    drawPattern(std::numeric_limits<std::uint64_t>::max() - 1, b);
    EXPECT_NE(a, b);
}

TEST(Pattern, HashIsStandardFnv1a64) {
    const std::uint8_t text[] = {'a'};
    EXPECT_EQ(fnv1a64({}), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a64(text), 0xaf63dc4c8601ec8cull);
}

}  // namespace
}  // namespace orvane::frames
