// Random bytes from the kernel for identifiers (UUIDs, surface IDs).
#pragma once

#include <cstddef>
#include <cstdint>

namespace hostos::detail {

// Fills `size` bytes from getrandom; aborts if the kernel cannot supply them (identifiers that
// might collide are worse than no process). Any thread.
void randomBytes(void* out, std::size_t size);
std::uint64_t randomU64();

}  // namespace hostos::detail
