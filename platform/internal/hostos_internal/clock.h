// Platform-internal view of the host clock and of virtual time.
#pragma once

#include <cstdint>

namespace hostos::detail {

// The host clock in nanoseconds: the virtual clock while a testing::VirtualTime exists, otherwise
// CLOCK_MONOTONIC. Any thread.
std::uint64_t hostTimeNS();
// CLOCK_MONOTONIC in nanoseconds, whatever the mode. Any thread.
std::uint64_t monotonicTimeNS();
// Yes while a testing::VirtualTime exists. Any thread.
bool virtualTimeActive();

}  // namespace hostos::detail
