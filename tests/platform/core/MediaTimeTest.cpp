// Media times: rescaling with each rounding method, comparison by value, the dictionary form, and
// the host clock's scale.
#include <gtest/gtest.h>

#include <limits>

#include "hostos/media.h"

namespace {

using cm::TimeRoundingMethod;
constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();
// Has the type of a timescale so that it can be passed as one; a billion still fits in 32 signed
// bits.
constexpr cm::TimeScale kNS = 1'000'000'000;

// One conversion: value/from becomes expected/to under the given method.
struct ConvertCase {
    cm::TimeValue value;
    cm::TimeScale from;
    cm::TimeScale to;
    TimeRoundingMethod method;
    cm::TimeValue expected;
    // Says whether the result must carry the rounded flag, that is, whether the division left a
    // remainder. 1/30 on a scale of 60 is exactly 2, so there it is false.
    bool rounded;
};

// Lets the test framework print a failing case in readable form. The method is printed as a number
// because a scoped enum has no stream operator of its own.
std::ostream& operator<<(std::ostream& os, const ConvertCase& c) {
    return os << c.value << "/" << c.from << " -> /" << c.to << " method "
              << static_cast<int>(c.method);
}

class TimeConvertScale : public ::testing::TestWithParam<ConvertCase> {};

// Checks the fields one by one: timeCompare would accept an equal time on the wrong scale and
// would not show a missing rounded flag.
TEST_P(TimeConvertScale, RoundsAsAsked) {
    const auto& c = GetParam();
    const cm::Time t = cm::timeConvertScale(cm::timeMake(c.value, c.from), c.to, c.method);
    EXPECT_EQ(t.value, c.expected);
    EXPECT_EQ(t.timescale, c.to);
    EXPECT_TRUE(t.flags & cm::kTimeFlags_Valid);
    EXPECT_EQ((t.flags & cm::kTimeFlags_HasBeenRounded) != 0, c.rounded);
}

constexpr auto kHalf = TimeRoundingMethod::RoundHalfAwayFromZero;
constexpr auto kZero = TimeRoundingMethod::RoundTowardZero;
constexpr auto kAway = TimeRoundingMethod::RoundAwayFromZero;
constexpr auto kQT = TimeRoundingMethod::QuickTime;
constexpr auto kUp = TimeRoundingMethod::RoundTowardPositiveInfinity;
constexpr auto kDown = TimeRoundingMethod::RoundTowardNegativeInfinity;

// 2/3 in nanoseconds is 666,666,666.67, so the directed methods differ in the last digit. For
// QuickTime, 1/3 on the finer scale 10 is 3.33 and becomes 4, while 2/3 on the coarser scale 2 is
// 1.33 and becomes 1. In the same way -1/3 is -0.67, which would be cut to zero but must stay at
// -1. In the last row the product has about 91 bits although the result fits easily in 64.
INSTANTIATE_TEST_SUITE_P(
    Methods, TimeConvertScale,
    ::testing::Values(
        // The frame duration in nanoseconds, and the host clock to nanoseconds unchanged.
        ConvertCase{1, 30, kNS, kHalf, 33'333'333, true},
        ConvertCase{123'456'789'012, kNS, kNS, kHalf, 123'456'789'012, false},
        ConvertCase{2, 3, kNS, kHalf, 666'666'667, true},
        ConvertCase{-2, 3, kNS, kHalf, -666'666'667, true},
        // Exact halves go away from zero on both sides.
        ConvertCase{1, 2, 1, kHalf, 1, true}, ConvertCase{-1, 2, 1, kHalf, -1, true},
        ConvertCase{3, 2, 1, kHalf, 2, true}, ConvertCase{-3, 2, 1, kHalf, -2, true},
        ConvertCase{49, 100, 1, kHalf, 0, true}, ConvertCase{-49, 100, 1, kHalf, 0, true},
        ConvertCase{1, 30, 60, kHalf, 2, false},
        // The directed methods on a positive and a negative fraction.
        ConvertCase{-2, 3, kNS, kZero, -666'666'666, true},
        ConvertCase{-2, 3, kNS, kAway, -666'666'667, true},
        ConvertCase{-2, 3, kNS, kUp, -666'666'666, true},
        ConvertCase{-2, 3, kNS, kDown, -666'666'667, true},
        ConvertCase{2, 3, kNS, kZero, 666'666'666, true},
        ConvertCase{2, 3, kNS, kAway, 666'666'667, true},
        ConvertCase{2, 3, kNS, kUp, 666'666'667, true},
        ConvertCase{2, 3, kNS, kDown, 666'666'666, true},
        // QuickTime: toward zero to a coarser scale, away from zero to a finer one, and a negative
        // time never becomes zero.
        ConvertCase{2, 3, 2, kQT, 1, true}, ConvertCase{1, 3, 10, kQT, 4, true},
        ConvertCase{-1, 3, 2, kQT, -1, true}, ConvertCase{-1, 1000, 1, kQT, -1, true},
        // Products beyond 64 bits are exact.
        ConvertCase{kI64Max, kNS, 1, kHalf, 9'223'372'037, true},
        ConvertCase{kI64Max / 2, 1 << 30, 1 << 29, kZero, kI64Max / 4, true}));

// Failure is reported through the returned time itself, which has no flags set, so callers must
// look at the flags before they use the value.
TEST(TimeConvertScaleErrors, GiveInvalid) {
    // Overflow, an invalid time and a bad target scale.
    EXPECT_EQ(cm::timeConvertScale(cm::timeMake(kI64Max, 1), kNS, kHalf).flags, 0u);
    // Doubling the smallest 64-bit value leaves the range on the negative side, which must be
    // caught as well as the positive overflow above.
    EXPECT_EQ(cm::timeConvertScale(cm::timeMake(kI64Min, 1), 2, kHalf).flags, 0u);
    EXPECT_EQ(cm::timeConvertScale(cm::kTimeInvalid, kNS, kHalf).flags, 0u);
    EXPECT_EQ(cm::timeConvertScale(cm::timeMake(1, 30), 0, kHalf).flags, 0u);
    EXPECT_EQ(cm::timeConvertScale(cm::timeMake(1, 30), -5, kHalf).flags, 0u);
    // A timescale of zero or below is already refused when the time is made, so it cannot reach a
    // later division.
    EXPECT_EQ(cm::timeMake(1, 0).flags, 0u);
    EXPECT_EQ(cm::timeMake(1, -30).flags, 0u);
}

// The expected result is -1, 0 or 1, for a before, equal to or after b.
struct CompareCase {
    const char* what;
    cm::Time a;
    cm::Time b;
    std::int32_t expected;
};

TEST(TimeCompare, ComparesByValue) {
    cm::Time otherEpoch = cm::timeMake(1, 30);
    // The epoch outranks the value: 1/30 in epoch 1 is later than 1/1 in epoch 0, although it is
    // the smaller number.
    otherEpoch.epoch = 1;
    // Fractions are compared by value, so -1/3 is later than -1/2 and zero is equal on all scales.
    // The cross products of the top values need more than 64 bits. An invalid time sorts before a
    // valid one, even before the smallest 64-bit value, and equals another invalid one.
    const CompareCase cases[] = {
        {"1/30 and 2/60", cm::timeMake(1, 30), cm::timeMake(2, 60), 0},
        {"1/30 and 1/29", cm::timeMake(1, 30), cm::timeMake(1, 29), -1},
        {"-1/3 and -1/2", cm::timeMake(-1, 3), cm::timeMake(-1, 2), 1},
        {"0/1 and 0/7", cm::timeMake(0, 1), cm::timeMake(0, 7), 0},
        {"beyond 64-bit products", cm::timeMake(kI64Max, kNS), cm::timeMake(kI64Max, kNS - 1), -1},
        {"one apart at the top", cm::timeMake(kI64Max, kNS), cm::timeMake(kI64Max - 1, kNS), 1},
        {"invalid and invalid", cm::kTimeInvalid, cm::kTimeInvalid, 0},
        {"invalid and valid", cm::kTimeInvalid, cm::timeMake(kI64Min, 1), -1},
        {"valid and invalid", cm::timeMake(kI64Min, 1), cm::kTimeInvalid, 1},
        {"later epoch", otherEpoch, cm::timeMake(1, 1), 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cm::timeCompare(c.a, c.b), c.expected) << c.what;
        // Swapping the sides must flip the sign, or sorting by this function would depend on the
        // order of its arguments.
        EXPECT_EQ(cm::timeCompare(c.b, c.a), -c.expected) << c.what << " (swapped)";
    }
}

// Compares the four fields separately, since equality by value would not notice a changed scale or
// a lost flag.
TEST(TimeDictionary, RoundTrips) {
    cm::Time withEpoch = cm::timeMake(-7, 600);
    withEpoch.epoch = 3;
    // 1/30 is not a whole number of nanoseconds, so this time carries the rounded flag next to the
    // valid one and shows that both survive the round trip.
    const cm::Time rounded = cm::timeConvertScale(cm::timeMake(1, 30), kNS, kHalf);
    for (const cm::Time t :
         {cm::timeMake(1, 30), withEpoch, rounded, cm::timeMake(kI64Min, 1), cm::kTimeInvalid}) {
        const cf::Dictionary d = cm::timeCopyAsDictionary(t, cf::kAllocatorDefault);
        const cm::Time back = cm::timeMakeFromDictionary(&d);
        EXPECT_EQ(back.value, t.value);
        EXPECT_EQ(back.timescale, t.timescale);
        EXPECT_EQ(back.flags, t.flags);
        EXPECT_EQ(back.epoch, t.epoch);
    }
    const cf::Dictionary d = cm::timeCopyAsDictionary(cm::timeMake(1, 30), cf::kAllocatorDefault);
    EXPECT_EQ(d.integer("value"), 1);
    EXPECT_EQ(d.integer("timescale"), 30);
    // A plain valid time has the single flag 1, and the numbers are stored as integers under these
    // four keys.
    EXPECT_EQ(d.integer("flags"), 1);
    EXPECT_EQ(d.integer("epoch"), 0);
}

TEST(TimeDictionary, MalformedFormsGiveInvalid) {
    const cf::Dictionary good =
        cm::timeCopyAsDictionary(cm::timeMake(1, 30), cf::kAllocatorDefault);
    struct Case {
        const char* what;
        const char* key;
        std::optional<cf::Value> value;  // none: the key is removed
    };
    // Each case spoils one entry of a good dictionary. Numbers of another type are refused and not
    // converted. The oversized ones must be checked before narrowing: cut to 32 bits, (1 << 32) |
    // 1 would become 1 and look like a plain valid time.
    const Case cases[] = {
        {"no value", "value", std::nullopt},
        {"no timescale", "timescale", std::nullopt},
        {"no flags", "flags", std::nullopt},
        {"no epoch", "epoch", std::nullopt},
        {"text value", "value", std::string("1")},
        {"real timescale", "timescale", 30.0},
        {"boolean flags", "flags", true},
        {"zero timescale", "timescale", std::int64_t{0}},
        {"negative timescale", "timescale", std::int64_t{-30}},
        {"timescale beyond 32 bits", "timescale", std::int64_t{1} << 32},
        {"flags beyond 32 bits", "flags", (std::int64_t{1} << 32) | 1},
        {"negative flags", "flags", std::int64_t{-1}},
        {"not valid", "flags", std::int64_t{0}},
    };
    for (const auto& c : cases) {
        // A new copy for each case, so that the damage from one does not carry over to the next.
        cf::Dictionary d = good;
        if (c.value) {
            d.entries[c.key] = *c.value;
        } else {
            d.entries.erase(c.key);
        }
        const cm::Time t = cm::timeMakeFromDictionary(&d);
        // Two invalid times compare as equal, so this passes for an invalid result and fails for a
        // valid one.
        EXPECT_EQ(cm::timeCompare(t, cm::kTimeInvalid), 0) << c.what;
        EXPECT_EQ(t.flags, 0u) << c.what;
    }
    // A null dictionary is accepted as input and gives an invalid time.
    EXPECT_EQ(cm::timeMakeFromDictionary(nullptr).flags, 0u);
}

TEST(HostClock, IsValidNanosecondsThatNeverGoBack) {
    const cm::Time a = cm::clockGetTime(cm::clockGetHostTimeClock());
    const cm::Time b = cm::clockGetTime(cm::clockGetHostTimeClock());
    EXPECT_EQ(a.timescale, kNS);
    EXPECT_TRUE(a.flags & cm::kTimeFlags_Valid);
    // Two reads in a row may fall on the same nanosecond, so equal times are allowed.
    EXPECT_GE(cm::timeCompare(b, a), 0);
    // An empty clock gives an invalid time.
    EXPECT_EQ(cm::clockGetTime(cm::Clock{}).flags, 0u);
}

}  // namespace
