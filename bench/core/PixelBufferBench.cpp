// Cost of a frame-sized pixel buffer's life in shared memory, beside one memcpy of the same size.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "hostos/media.h"

namespace {

constexpr std::size_t kWidth = 1280;
constexpr std::size_t kHeight = 720;
constexpr std::size_t kRowBytes = kWidth * 4;
constexpr std::size_t kFrameBytes = kRowBytes * kHeight;  // 3,686,400

// Create, lock, fill row by row from a packed frame, unlock and release.
void BM_PixelBufferCreateLockFillRelease(benchmark::State& state) {
    const std::vector<unsigned char> source(kFrameBytes, 0x7f);
    for (auto _ : state) {
        cv::PixelBuffer buffer;
        if (cv::pixelBufferCreate(cf::kAllocatorDefault, kWidth, kHeight,
                                  cv::kPixelFormatType_32BGRA, nullptr, &buffer) != 0 ||
            cv::pixelBufferLockBaseAddress(buffer, 0) != 0) {
            state.SkipWithError("pixel buffer unavailable");
            break;
        }
        auto* base = static_cast<unsigned char*>(cv::pixelBufferGetBaseAddress(buffer));
        const std::size_t stride = cv::pixelBufferGetBytesPerRow(buffer);
        for (std::size_t y = 0; y < kHeight; ++y) {
            std::memcpy(base + y * stride, source.data() + y * kRowBytes, kRowBytes);
        }
        benchmark::DoNotOptimize(base);
        benchmark::ClobberMemory();
        cv::pixelBufferUnlockBaseAddress(buffer, 0);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_PixelBufferCreateLockFillRelease)->Unit(benchmark::kMicrosecond);

// The floor: one memcpy of a whole frame between two buffers that already exist.
void BM_MemcpyFrame(benchmark::State& state) {
    const std::vector<unsigned char> source(kFrameBytes, 0x7f);
    std::vector<unsigned char> target(kFrameBytes, 0);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), kFrameBytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
