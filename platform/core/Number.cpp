// ns::Number: reading an integer or real back in the width the reader asks for.
#include <cmath>
#include <limits>

#include "hostos/ns.h"

namespace ns {

namespace {

// Truncates a real toward zero into 64 bits, saturating where the real does not fit (and 0 for
// NaN), so that no reading is undefined behaviour.
std::int64_t truncateReal(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

}  // namespace

std::int64_t Number::integerValue() const {
    return isReal_ ? truncateReal(real_) : integer_;
}

std::int32_t Number::intValue() const {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(integerValue()));
}

std::uint32_t Number::unsignedIntValue() const {
    return static_cast<std::uint32_t>(integerValue());
}

double Number::doubleValue() const {
    return isReal_ ? real_ : static_cast<double>(integer_);
}

}  // namespace ns
