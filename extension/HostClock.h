// The host clock read in nanoseconds: the one time base of the camera extension.
#pragma once

#include <cstdint>

namespace orvane {

// The host clock's current time converted to timescale 1,000,000,000 (rounding half away from
// zero), as an unsigned count of nanoseconds. Frame ages and reported host times all use it. Any
// thread; under virtual time it reads the virtual clock.
std::uint64_t nowNS();

}  // namespace orvane
