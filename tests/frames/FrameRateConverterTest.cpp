// Frame-rate conversion: which source picture every output tick shows, for source rates below,
// at and above the output's, for pictures that come late or share a tick, and across inputs.
#include <gtest/gtest.h>

#include <vector>

#include "frames/FrameRateConverter.h"

namespace orvane::frames {
namespace {

// Runs pictures with the given ticks (one input ending at endTick) through a converter; returns
// the picture index each output tick shows.
std::vector<int> shown(FrameRateConverter& conv, const std::vector<std::int64_t>& ticks,
                       std::int64_t endTick, int firstIndex = 0) {
    std::vector<int> out;
    int held = -1;
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        const std::int64_t n = conv.push(ticks[i]);
        out.insert(out.end(), std::size_t(n), held);
        held = firstIndex + int(i);
    }
    out.insert(out.end(), std::size_t(conv.finish(endTick)), held);
    return out;
}

// Ticks at 30 fps of pictures at `rate` fps: i * 30 / rate rounded, halves going up.
std::vector<std::int64_t> ticksAt(int rate, int pictures) {
    std::vector<std::int64_t> t;
    for (int i = 0; i < pictures; ++i) t.push_back((2 * std::int64_t(i) * 30 + rate) / (2 * rate));
    return t;
}

struct RateCase {
    const char* name;
    std::vector<std::int64_t> ticks;
    std::int64_t endTick;
    std::vector<int> expected;
    std::uint64_t repeated, dropped;
};

class Conversion : public testing::TestWithParam<RateCase> {};

TEST_P(Conversion, EachTickShowsTheLatestPictureDueByThen) {
    const RateCase& c = GetParam();
    FrameRateConverter conv;
    EXPECT_EQ(shown(conv, c.ticks, c.endTick), c.expected);
    EXPECT_EQ(conv.repeated(), c.repeated);
    EXPECT_EQ(conv.dropped(), c.dropped);
    EXPECT_FALSE(conv.holding());
}

INSTANTIATE_TEST_SUITE_P(
    Rates, Conversion,
    testing::Values(
        RateCase{"Same", ticksAt(30, 4), 4, {0, 1, 2, 3}, 0, 0},
        // 25 fps: every fifth output tick shows a picture again.
        RateCase{"Rate25", ticksAt(25, 10), 12, {0, 1, 2, 2, 3, 4, 5, 6, 7, 7, 8, 9}, 2, 0},
        // 60 fps: the later of each pair is due at the same tick and wins; the last one is due
        // where the input ends and never shows.
        RateCase{"Rate60", ticksAt(60, 8), 4, {0, 2, 4, 6}, 0, 4},
        // 10 fps: each picture three times.
        RateCase{"Rate10", ticksAt(10, 3), 9, {0, 0, 0, 1, 1, 1, 2, 2, 2}, 6, 0},
        // A picture whose timestamp lies behind its predecessor's (out of order) replaces it.
        RateCase{"LateTimestamp", {0, 2, 1, 3}, 4, {0, 0, 2, 3}, 1, 1},
        // The output starts where the first picture is due; pictures before 0 stand in for 0.
        RateCase{"StartsLate", {5, 6}, 8, {0, 1, 1}, 1, 0},
        RateCase{"BeforeTheStart", {-3, -2, -1, 1}, 2, {2, 3}, 0, 2},
        // A single picture with no known end shows once.
        RateCase{"Still", {0}, 1, {0}, 0, 0}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(FrameRateConverter, TheNextInputContinuesWhereThePreviousEnded) {
    FrameRateConverter conv;
    EXPECT_EQ(shown(conv, {0, 1}, 3), (std::vector<int>{0, 1, 1}));
    ASSERT_EQ(conv.nextTick(), 3);
    // A second input (or the same one again, looping) on ticks from nextTick().
    EXPECT_EQ(shown(conv, {3 + 0, 3 + 2}, 3 + 3, 10), (std::vector<int>{10, 10, 11}));
    EXPECT_EQ(conv.nextTick(), 6);
    // One whose first picture lies before its origin.
    EXPECT_EQ(shown(conv, {6 - 1, 6 + 1}, 6 + 2, 20), (std::vector<int>{20, 21}));
}

}  // namespace
}  // namespace orvane::frames
