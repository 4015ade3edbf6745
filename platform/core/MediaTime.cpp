// Media times: making, comparing and rescaling value/timescale times, and their dictionary form.
#include <limits>

#include "hostos/media.h"

namespace cm {

namespace {

// Treats a time as the fraction value/timescale and works in 128 bits, so the products used to
// compare and rescale cannot overflow. Making, rescaling and reading a time from a dictionary all
// answer bad input with kTimeInvalid instead of an error code. The shared validity test stands in
// front of the arithmetic, so the divisor there is positive.
__extension__ typedef __int128 Int128;

// The flag alone is not enough: a positive timescale keeps timeConvertScale from dividing by zero
// and timeCompare's cross products from changing sign.
bool isValid(const Time& t) {
    return (t.flags & kTimeFlags_Valid) != 0 && t.timescale > 0;
}

int sign(Int128 v) {
    return (v > 0) - (v < 0);
}

constexpr std::string_view kValueKey = "value";
constexpr std::string_view kTimescaleKey = "timescale";
constexpr std::string_view kFlagsKey = "flags";
constexpr std::string_view kEpochKey = "epoch";

}  // namespace

Time timeMake(TimeValue value, TimeScale timescale) {
    if (timescale <= 0) return kTimeInvalid;
    Time t;
    t.value = value;
    t.timescale = timescale;
    t.flags = kTimeFlags_Valid;
    return t;
}

std::int32_t timeCompare(Time a, Time b) {
    const bool va = isValid(a);
    const bool vb = isValid(b);
    // Gives a total order with invalid times lowest: valid against invalid is 1 - 0 = 1, and two
    // invalid times compare equal.
    if (!va || !vb) return static_cast<std::int32_t>(va) - static_cast<std::int32_t>(vb);
    // The epoch decides before the values do, so a later epoch wins even with a smaller value.
    if (a.epoch != b.epoch) return a.epoch < b.epoch ? -1 : 1;
    // Both products fit in 128 bits: |value| < 2^63 and timescale < 2^31.
    const Int128 left = Int128{a.value} * b.timescale;
    // Cross multiplying avoids division: 1/2 against 2/3 compares 1 * 3 = 3 with 2 * 2 = 4 and
    // gives -1.
    const Int128 right = Int128{b.value} * a.timescale;
    return (left > right) - (left < right);
}

Time timeConvertScale(Time time, TimeScale newTimescale, TimeRoundingMethod method) {
    if (!isValid(time) || newTimescale <= 0) return kTimeInvalid;
    if (newTimescale == time.timescale) return time;

    const Int128 numerator = Int128{time.value} * newTimescale;
    const Int128 denominator = time.timescale;
    Int128 q = numerator / denominator;  // toward zero
    const Int128 r = numerator % denominator;
    const int s = sign(numerator);
    if (r != 0) {
        const Int128 absR = r < 0 ? -r : r;
        switch (method) {
            case TimeRoundingMethod::RoundTowardZero:
                break;
            case TimeRoundingMethod::RoundAwayFromZero:
                q += s;
                break;
            case TimeRoundingMethod::QuickTime:
                // Rounds away from zero when going to a finer timescale and truncates when going
                // to a coarser one.
                if (newTimescale > time.timescale) q += s;
                break;
            case TimeRoundingMethod::RoundTowardPositiveInfinity:
                // Truncation has already moved a negative quotient up (-5/2 gives -2), so only
                // positive ones need a step.
                if (s > 0) q += 1;
                break;
            case TimeRoundingMethod::RoundTowardNegativeInfinity:
                if (s < 0) q -= 1;
                break;
            case TimeRoundingMethod::RoundHalfAwayFromZero:
            default:
                // Halves go outward on both sides: 5/2 leaves q = 2, r = 1, and 2 >= 2 makes it 3;
                // -5/2 becomes -3.
                if (2 * absR >= denominator) q += s;
                break;
        }
        // The QuickTime method never rounds a negative time to zero.
        if (method == TimeRoundingMethod::QuickTime && s < 0 && q == 0) q = -1;
    }
    // Checked before narrowing, since a large value moved to a finer timescale can pass 64 bits.
    if (q > std::numeric_limits<TimeValue>::max() || q < std::numeric_limits<TimeValue>::min()) {
        return kTimeInvalid;
    }
    // Copying the input keeps its epoch and flags, so a mark from an earlier rounding survives an
    // exact conversion.
    Time out = time;
    out.value = static_cast<TimeValue>(q);
    out.timescale = newTimescale;
    if (r != 0) out.flags |= kTimeFlags_HasBeenRounded;
    return out;
}

cf::Dictionary timeCopyAsDictionary(Time time, cf::Allocator) {
    cf::Dictionary d;
    d.entries.emplace(kValueKey, std::int64_t{time.value});
    d.entries.emplace(kTimescaleKey, std::int64_t{time.timescale});
    d.entries.emplace(kFlagsKey, std::int64_t{time.flags});
    d.entries.emplace(kEpochKey, std::int64_t{time.epoch});
    return d;
}

Time timeMakeFromDictionary(const cf::Dictionary* dictionary) {
    if (dictionary == nullptr) return kTimeInvalid;
    const auto value = dictionary->integer(kValueKey);
    const auto timescale = dictionary->integer(kTimescaleKey);
    const auto flags = dictionary->integer(kFlagsKey);
    const auto epoch = dictionary->integer(kEpochKey);
    if (!value || !timescale || !flags || !epoch) return kTimeInvalid;
    // The range checks come before the casts below, which would otherwise wrap a stored 64-bit
    // number into a plausible one.
    if (*flags < 0 || *flags > std::numeric_limits<TimeFlags>::max()) return kTimeInvalid;
    if (*timescale < 0 || *timescale > std::numeric_limits<TimeScale>::max()) return kTimeInvalid;
    Time t;
    t.value = *value;
    t.timescale = static_cast<TimeScale>(*timescale);
    t.flags = static_cast<TimeFlags>(*flags);
    t.epoch = *epoch;
    // A timescale of 0 passes the range check and is refused here, as is a cleared valid flag.
    if (!isValid(t)) return kTimeInvalid;
    return t;
}

}  // namespace cm
