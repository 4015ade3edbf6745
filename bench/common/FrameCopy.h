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

// A ring of frames to copy between, every page touched once when made so that no copy counts page
// faults. Cold: 64 frames (about 236 MB, larger than any last-level cache), copy r going from
// frame r to frame r + 32, half the ring away, so that both its source and its destination were
// last touched 32 copies (about 118 MB read and as much written) earlier and neither is in any
// cache. Warm: the same two frames over and over. Used by one thread.
class FrameRing {
  public:
    explicit FrameRing(bool cold) : count_(cold ? 64 : 2) {
        for (std::size_t i = 0; i < count_; ++i) {
            frames_.push_back(std::make_unique<std::uint8_t[]>(kFrameBytes));
            std::memset(frames_.back().get(), int(i + 1), kFrameBytes);
        }
    }
    std::size_t size() const { return count_; }

    // One frame copy, the next in the ring.
    void copyNext() {
        const std::size_t from = next_, to = (from + count_ / 2) % count_;
        std::memcpy(frames_[to].get(), frames_[from].get(), kFrameBytes);
        asm volatile("" : : "r"(frames_[to].get()) : "memory");
        next_ = (next_ + 1) % count_;
    }

  private:
    std::size_t count_;
    std::size_t next_ = 0;
    std::vector<std::unique_ptr<std::uint8_t[]>> frames_;
};

// Median of one frame copy in microseconds, cold or warm as FrameRing says.
inline double frameCopyMicroseconds(bool cold) {
    FrameRing ring(cold);
    const int rounds = cold ? 256 : 100;
    std::vector<double> us;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        ring.copyNext();
        const auto t1 = std::chrono::steady_clock::now();
        // The first pass over the cold ring and the first warm copy prime what they must.
        if (r >= int(ring.size()))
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
