// Replaces the global operator new of the test binary to count frame-sized allocations.
#include "AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "common/Geometry.h"

namespace {
std::atomic<int> count{0};
}

int orvane::testing::largeAllocations() {
    return count.load();
}

void* operator new(std::size_t size) {
    if (size >= orvane::kFrameBytes) ++count;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
