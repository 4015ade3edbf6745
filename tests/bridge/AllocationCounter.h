// Counts the test binary's heap allocations of at least one frame's size (global operator new).
#pragma once

namespace orvane::testing {

// Number of allocations of at least orvane::kFrameBytes made so far by this process.
int largeAllocations();

}  // namespace orvane::testing
