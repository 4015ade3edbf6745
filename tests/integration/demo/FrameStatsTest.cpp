// Frame statistics: percentiles, tick lateness against the schedule set by the first frame, missed
// ticks and latency.
#include <gtest/gtest.h>

#include "tools/read/FrameStats.h"

namespace hostos::tools {
namespace {

constexpr std::int64_t kPeriod = 33'333'333;

TEST(Distribution, UsesNearestRank) {
    std::vector<std::int64_t> hundred;
    for (int i = 100; i >= 1; --i) hundred.push_back(i);
    const Distribution d = distributionOf(hundred);
    EXPECT_EQ(d.count, 100u);
    EXPECT_EQ(d.median, 50);
    EXPECT_EQ(d.p99, 99);
    EXPECT_EQ(d.max, 100);
    const Distribution one = distributionOf({7});
    EXPECT_EQ(one.median, 7);
    EXPECT_EQ(one.p99, 7);
    EXPECT_EQ(distributionOf({}).count, 0u);
}

TEST(FrameStats, MeasuresLatenessMissedTicksAndLatency) {
    FrameStats stats(kPeriod);
    const std::int64_t t0 = 5'000'000'000;
    // Presentation times: on time, 2 ms late, early by 1 ms, one tick skipped, then 3 ms late.
    // Each arrives 4 ms after its presentation, except the last, 10 ms after.
    const std::int64_t pts[] = {t0, t0 + kPeriod + 2'000'000, t0 + 2 * kPeriod - 1'000'000,
                                t0 + 4 * kPeriod, t0 + 5 * kPeriod + 3'000'000};
    for (int i = 0; i < 5; ++i) stats.add(pts[i], pts[i] + (i == 4 ? 10'000'000 : 4'000'000));
    const FrameSummary s = stats.summarize();
    EXPECT_EQ(s.frames, 5u);
    EXPECT_EQ(s.missedTicks, 1u);
    EXPECT_EQ(s.tickLateness.median, 0);
    EXPECT_EQ(s.tickLateness.max, 3'000'000);
    EXPECT_EQ(s.latency.median, 4'000'000);
    EXPECT_EQ(s.latency.max, 10'000'000);
    EXPECT_EQ(s.interval.max, 2 * kPeriod + 1'000'000);
    const double span = double(pts[4] + 10'000'000 - pts[0] - 4'000'000) / 1e9;
    EXPECT_NEAR(s.seconds, span, 1e-9);
    EXPECT_NEAR(s.fps, 4 / span, 1e-9);
}

TEST(FrameStats, LateFirstFrameGivesNegativeLatenessNotAWholePeriod) {
    FrameStats stats(kPeriod);
    // The first frame was 5 ms late; the later ones keep the true schedule.
    const std::int64_t schedule = 1'000'000'000;
    stats.add(schedule + 5'000'000, schedule + 6'000'000);
    for (int k = 1; k < 4; ++k)
        stats.add(schedule + k * kPeriod, schedule + k * kPeriod + 1'000'000);
    const FrameSummary s = stats.summarize();
    EXPECT_EQ(s.tickLateness.median, -5'000'000);
    EXPECT_EQ(s.missedTicks, 0u);
}

TEST(FrameStats, JsonHasMillisecondsAndNoRateBelowTwoFrames) {
    FrameStats stats(kPeriod);
    stats.add(100, 2'000'100);
    const nlohmann::json j = toJson(stats.summarize());
    EXPECT_EQ(j["frames"], 1);
    EXPECT_EQ(j["fps"], 0.0);
    EXPECT_EQ(j["latencyMs"]["max"], 2.0);
    EXPECT_EQ(j["periodMs"], 33.333);
}

}  // namespace
}  // namespace hostos::tools
