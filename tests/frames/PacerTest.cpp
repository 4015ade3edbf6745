// Pacing on a clock the test moves: frame n is due at start + n / rate, late frames go out at
// once, and lateness does not shift the frames after it.
#include <gtest/gtest.h>

#include <vector>

#include "frames/Pacer.h"

namespace orvane::frames {
namespace {

using namespace std::chrono_literals;

class HandClock final : public PaceClock {
  public:
    time_point now() override { return now_; }
    void sleepUntil(time_point when) override {
        sleeps.push_back(when - epoch);
        now_ = when;
    }
    void advance(std::chrono::nanoseconds d) { now_ += d; }

    const time_point epoch{std::chrono::seconds(1000)};
    std::vector<std::chrono::nanoseconds> sleeps;  // each wake-up, from the epoch

  private:
    time_point now_ = epoch;
};

TEST(Pacer, FramesGoOutOnAnAbsoluteScheduleThatLatenessDoesNotShift) {
    HandClock clock;
    Pacer pacer(clock, 30);
    pacer.waitFor(0);  // starts the schedule: no wait
    EXPECT_TRUE(clock.sleeps.empty());
    pacer.waitFor(1);
    pacer.waitFor(2);
    ASSERT_EQ(clock.sleeps.size(), 2u);
    EXPECT_NEAR(double(clock.sleeps[0].count()), 1e9 / 30, 1);
    EXPECT_NEAR(double(clock.sleeps[1].count()), 2e9 / 30, 1);

    // Frames 3 and 4 are handed over late: out at once, and frame 6 is still due at 6/30 s.
    clock.advance(100ms);
    pacer.waitFor(3);
    EXPECT_EQ(clock.sleeps.size(), 2u);
    pacer.waitFor(4);
    EXPECT_EQ(clock.sleeps.size(), 2u);
    pacer.waitFor(6);
    ASSERT_EQ(clock.sleeps.size(), 3u);
    EXPECT_NEAR(double(clock.sleeps[2].count()), 6e9 / 30, 1);
}

TEST(Pacer, TheScheduleStartsAtTheFirstFrameHandedOver) {
    HandClock clock;
    Pacer pacer(clock, 25);
    pacer.waitFor(10);  // a run that starts at frame 10 (the raw writer after an error, a loop)
    EXPECT_TRUE(clock.sleeps.empty());
    pacer.waitFor(11);
    ASSERT_EQ(clock.sleeps.size(), 1u);
    EXPECT_NEAR(double(clock.sleeps[0].count()), 1e9 / 25, 1);
}

}  // namespace
}  // namespace orvane::frames
