// The pool behind pixelBufferCreate: a surface comes back only when no buffer of this process is
// over it and the daemon's word says no other process uses it, the one freed last first; past the
// bound buffers are fresh.
// Each test uses a size of its own, since the pool is the process's.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "hostos/media.h"
#include "hostos_internal/surface.h"

namespace {

constexpr std::size_t kBound = 8;

cv::PixelBuffer make(std::size_t width) {
    cv::PixelBuffer buffer;
    EXPECT_EQ(cv::pixelBufferCreate(cf::kAllocatorDefault, width, 2, cv::kPixelFormatType_32BGRA,
                                    nullptr, &buffer),
              cv::kReturnSuccess);
    return buffer;
}

std::uint64_t idOf(const cv::PixelBuffer& b) {
    return cv::detail::pixelBufferSurfaceID(b);
}

TEST(SurfacePool, AReleasedSurfaceIsTakenAgainWithItsPixels) {
    std::uint64_t id = 0;
    {
        cv::PixelBuffer b = make(3);
        id = idOf(b);
        ASSERT_EQ(cv::pixelBufferLockBaseAddress(b, 0), cv::kReturnSuccess);
        std::memset(cv::pixelBufferGetBaseAddress(b), 0x5a, cv::pixelBufferGetDataSize(b));
        cv::pixelBufferUnlockBaseAddress(b, 0);
    }
    cv::PixelBuffer again = make(3);
    EXPECT_EQ(idOf(again), id);
    // Reuse hands out the memory as it is; a writer paints every pixel of a frame anyway.
    ASSERT_EQ(cv::pixelBufferLockBaseAddress(again, cv::kPixelBufferLock_ReadOnly), 0);
    EXPECT_EQ(static_cast<const unsigned char*>(cv::pixelBufferGetBaseAddress(again))[0], 0x5a);
    cv::pixelBufferUnlockBaseAddress(again, cv::kPixelBufferLock_ReadOnly);
    EXPECT_EQ(cv::detail::surfacePoolSize(3, 2, 12), 1u);
}

TEST(SurfacePool, PastTheBoundBuffersAreFreshAndNotKept) {
    std::vector<cv::PixelBuffer> alive;
    for (std::size_t i = 0; i < 3 * kBound; ++i) alive.push_back(make(5));
    EXPECT_EQ(cv::detail::surfacePoolSize(5, 2, 20), kBound);
    std::set<std::uint64_t> pooled;
    for (std::size_t i = 0; i < kBound; ++i) pooled.insert(idOf(alive[i]));
    alive.clear();
    // Only the pooled surfaces come back.
    for (std::size_t i = 0; i < 3 * kBound; ++i) {
        alive.push_back(make(5));
        EXPECT_EQ(pooled.count(idOf(alive.back())), i < kBound ? 1u : 0u) << i;
    }
    EXPECT_EQ(cv::detail::surfacePoolSize(5, 2, 20), kBound);
}

TEST(SurfacePool, TheSurfaceThatBecameFreeLastIsTakenFirst) {
    std::vector<cv::PixelBuffer> alive;
    for (int i = 0; i < 3; ++i) alive.push_back(make(21));
    const std::uint64_t a = idOf(alive[0]), b = idOf(alive[1]), c = idOf(alive[2]);
    for (int i : {0, 2, 1}) alive[std::size_t(i)] = nullptr;  // freed in the order a, c, b
    std::vector<std::uint64_t> taken;
    for (int i = 0; i < 3; ++i) {
        alive.push_back(make(21));
        taken.push_back(idOf(alive.back()));
    }
    EXPECT_EQ(taken, (std::vector<std::uint64_t>{b, c, a}));
}

TEST(SurfacePool, ASurfaceFreedLateByTheDaemonsWordIsTakenNext) {
    // Given back here first, but another process held it on: it becomes free only at the word,
    // after the other one, and comes next rather than waiting behind surfaces freed sooner.
    constexpr std::uint64_t kConnection = 0x1a7e;
    cv::PixelBuffer held = make(22);
    cv::PixelBuffer other = make(22);
    const std::uint64_t late = idOf(held), early = idOf(other);
    cv::detail::surfaceNoteSent(*cv::detail::pixelBufferSurface(held), kConnection, true);
    held = nullptr;
    other = nullptr;
    other = make(22);
    EXPECT_EQ(idOf(other), early);  // the other is still in use elsewhere
    other = nullptr;
    cv::detail::surfaceMarkFree(kConnection, late, 1);
    cv::PixelBuffer next = make(22);
    EXPECT_EQ(idOf(next), late);
}

// A surface sent over a (made-up) connection: what the daemon's word must be before it is reused.
struct SharingCase {
    const char* name;
    std::size_t width;     // a size of its own
    int sendsBefore;       // messages naming it after the one with its descriptor
    int freeAfter;         // the daemon's count in its SurfaceFree; 0 for none
    bool connectionLost;   // the connection broke instead
    bool reused;
};

class SurfaceSharing : public ::testing::TestWithParam<SharingCase> {};

TEST_P(SurfaceSharing, ReuseWaitsForTheDaemonsWordOnTheLatestSend) {
    const SharingCase& c = GetParam();
    const std::size_t width = c.width;
    constexpr std::uint64_t kConnection = 0x5eed;
    std::uint64_t id = 0;
    {
        cv::PixelBuffer b = make(width);
        id = idOf(b);
        const auto memory = cv::detail::pixelBufferSurface(b);
        cv::detail::surfaceNoteSent(*memory, kConnection, true);
        for (int i = 0; i < c.sendsBefore; ++i)
            cv::detail::surfaceNoteSent(*memory, kConnection, false);
    }
    if (c.freeAfter != 0) cv::detail::surfaceMarkFree(kConnection, id, std::uint64_t(c.freeAfter));
    if (c.connectionLost) cv::detail::surfacesConnectionLost(kConnection);
    cv::PixelBuffer next = make(width);
    EXPECT_EQ(idOf(next) == id, c.reused);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SurfaceSharing,
    ::testing::Values(SharingCase{"NoWord", 12, 0, 0, false, false},
                      SharingCase{"FreeAfterTheOnlySend", 13, 0, 1, false, true},
                      SharingCase{"FreeAfterAnEarlierSend", 14, 2, 2, false, false},
                      SharingCase{"FreeAfterTheLatestSend", 15, 2, 3, false, true},
                      SharingCase{"CountBeyondWhatWasSent", 16, 0, 5, false, false},
                      SharingCase{"LostWhileInUseElsewhere", 17, 1, 0, true, false},
                      SharingCase{"LostAfterItWasFree", 18, 0, 1, true, true}),
    [](const ::testing::TestParamInfo<SharingCase>& p) { return std::string(p.param.name); });

TEST(SurfacePool, WordForAnotherConnectionChangesNothing) {
    constexpr std::uint64_t kConnection = 0xabc;
    std::uint64_t id = 0;
    {
        cv::PixelBuffer b = make(9);
        id = idOf(b);
        cv::detail::surfaceNoteSent(*cv::detail::pixelBufferSurface(b), kConnection, true);
    }
    cv::detail::surfaceMarkFree(kConnection + 1, id, 1);
    cv::PixelBuffer next = make(9);
    EXPECT_NE(idOf(next), id);
}

}  // namespace
