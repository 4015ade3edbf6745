// The references the benchmarks divide their figures by: one copy of a 1280 x 720 BGRA frame,
// cache-cold and cache-warm, measured in the benchmark's own run.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace bench {

inline constexpr std::size_t kFrameBytes = std::size_t{1280} * 720 * 4;

// Median of one frame copy in microseconds. Cold: each copy goes from one of 64 frames in rotation
// to the next, so that its source was last touched 63 copies (about 230 MB) earlier and no copy
// finds its data in any cache. Warm: the same two frames over and over. Every page is touched
// before timing starts, so neither figure counts page faults.
inline double frameCopyMicroseconds(bool cold) {
    const std::size_t count = cold ? 64 : 2;
    const int rounds = cold ? 192 : 100;
    std::vector<std::unique_ptr<std::uint8_t[]>> frames;
    for (std::size_t i = 0; i < count; ++i) {
        frames.push_back(std::make_unique<std::uint8_t[]>(kFrameBytes));
        std::memset(frames.back().get(), int(i + 1), kFrameBytes);
    }
    std::vector<double> us;
    for (int r = 0; r < rounds; ++r) {
        const std::size_t from = std::size_t(r) % count, to = (from + 1) % count;
        const auto t0 = std::chrono::steady_clock::now();
        std::memcpy(frames[to].get(), frames[from].get(), kFrameBytes);
        asm volatile("" : : "r"(frames[to].get()) : "memory");
        const auto t1 = std::chrono::steady_clock::now();
        // The first pass over the cold ring and the first warm copy prime what they must.
        if (r >= int(count))
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    return us[us.size() / 2];
}

inline double coldFrameCopyMicroseconds() {
    return frameCopyMicroseconds(true);
}
inline double warmFrameCopyMicroseconds() {
    return frameCopyMicroseconds(false);
}

}  // namespace bench
