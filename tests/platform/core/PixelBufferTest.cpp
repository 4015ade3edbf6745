// Pixel buffers in one process: strides, creation errors, lock rules, sealing and the checks on a
// received descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "hostos/media.h"
#include "hostos_internal/surface.h"
#include "hostos_internal/unique_fd.h"

namespace {

using hostos::UniqueFD;

// Takes a general value and not a number, so that the rejection test can also pass zero, negative
// and text alignments. The surface properties are an empty dictionary: the key is there with no
// settings under it.
cf::Dictionary alignmentAttribute(cf::Value alignment) {
    cf::Dictionary d;
    d.entries.emplace(cv::kPixelBufferBytesPerRowAlignmentKey, std::move(alignment));
    d.entries.emplace(cv::kPixelBufferIOSurfacePropertiesKey,
                      std::make_shared<const cf::Dictionary>());
    return d;
}

// Goes through the public creation call with an explicit row alignment. A failure is recorded but
// does not stop the test, so a caller that depends on the buffer has to check it.
cv::PixelBuffer make(std::size_t width, std::size_t height, std::int64_t alignment) {
    const cf::Dictionary attributes = alignmentAttribute(alignment);
    cv::PixelBuffer buffer;
    EXPECT_EQ(cv::pixelBufferCreate(cf::kAllocatorDefault, width, height,
                                    cv::kPixelFormatType_32BGRA, &attributes, &buffer),
              cv::kReturnSuccess);
    return buffer;
}

// The last field is the expected stride: four bytes per pixel, rounded up to a multiple of the
// alignment. A width of 1000 gives 4000 bytes, and the next multiple of 64 is 4032.
struct StrideCase {
    std::size_t width;
    std::int64_t alignment;
    std::size_t bytesPerRow;
};

class PixelBufferStride : public ::testing::TestWithParam<StrideCase> {};

TEST_P(PixelBufferStride, RowsAreRoundedUpToTheAlignment) {
    const auto& c = GetParam();
    cv::PixelBuffer buffer = make(c.width, 3, c.alignment);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(cv::pixelBufferGetBytesPerRow(buffer), c.bytesPerRow);
    // The size includes the padding at the end of the rows, the last row too, so it is stride
    // times height and not pixels times four.
    EXPECT_EQ(cv::pixelBufferGetDataSize(buffer), c.bytesPerRow * 3);
    EXPECT_EQ(cv::pixelBufferGetWidth(buffer), c.width);
    EXPECT_EQ(cv::pixelBufferGetHeight(buffer), 3u);
    EXPECT_EQ(cv::pixelBufferGetPixelFormatType(buffer), cv::kPixelFormatType_32BGRA);
}

// 24 is not a power of two, so the stride has to be rounded by division: five pixels take 20 bytes
// and get 24, a result that masking off low bits would miss.
INSTANTIATE_TEST_SUITE_P(Alignments, PixelBufferStride,
                         ::testing::Values(StrideCase{1280, 64, 5120}, StrideCase{1000, 64, 4032},
                                           StrideCase{1, 16, 16}, StrideCase{3, 1, 12},
                                           StrideCase{5, 24, 24}, StrideCase{2, 4096, 4096}));

TEST(PixelBufferCreate, RejectsWhatItCannotMake) {
    struct Case {
        const char* what;
        std::size_t width, height;
        cv::OSType format;
        std::optional<cf::Value> alignment;
        cv::Return status;
    };
    // The huge case asks for 2^42 bytes. That does not overflow 64 bits, so catching overflow
    // alone would not refuse it.
    const Case cases[] = {
        {"zero width", 0, 720, cv::kPixelFormatType_32BGRA, {}, cv::kReturnInvalidSize},
        {"zero height", 1280, 0, cv::kPixelFormatType_32BGRA, {}, cv::kReturnInvalidSize},
        {"huge", 1u << 20, 1u << 20, cv::kPixelFormatType_32BGRA, {}, cv::kReturnInvalidSize},
        {"other format", 1280, 720, 0x34323076 /* 420v */, {}, cv::kReturnInvalidPixelFormat},
        {"zero alignment", 16, 16, cv::kPixelFormatType_32BGRA, std::int64_t{0},
         cv::kReturnInvalidArgument},
        {"negative alignment", 16, 16, cv::kPixelFormatType_32BGRA, std::int64_t{-64},
         cv::kReturnInvalidArgument},
        {"text alignment", 16, 16, cv::kPixelFormatType_32BGRA, std::string("64"),
         cv::kReturnInvalidArgument},
    };
    for (const auto& c : cases) {
        // Cases without an alignment pass an empty dictionary, which must behave like no
        // attributes and leave the size or format as the reason for the refusal.
        const cf::Dictionary attributes =
            c.alignment ? alignmentAttribute(*c.alignment) : cf::Dictionary{};
        cv::PixelBuffer buffer = make(1, 1, 4);  // a stale value the call must clear
        EXPECT_EQ(cv::pixelBufferCreate(cf::kAllocatorDefault, c.width, c.height, c.format,
                                        &attributes, &buffer),
                  c.status)
            << c.what;
        EXPECT_FALSE(buffer) << c.what;
    }
    // With no place to put the result, the call reports an invalid argument.
    EXPECT_EQ(cv::pixelBufferCreate(cf::kAllocatorDefault, 4, 4, cv::kPixelFormatType_32BGRA,
                                    nullptr, nullptr),
              cv::kReturnInvalidArgument);

    // Test doubles get foreign formats through the internal door only.
    const cv::PixelBuffer foreign = cv::detail::pixelBufferCreateWithAnyFormat(8, 2, 0x34323076);
    ASSERT_TRUE(foreign);
    EXPECT_EQ(cv::pixelBufferGetPixelFormatType(foreign), 0x34323076u);
    // Eight pixels at four bytes each make 32, so the internal call lays out a foreign format like
    // the usual one.
    EXPECT_EQ(cv::pixelBufferGetBytesPerRow(foreign), 32u);
    // The internal call lifts the limit on formats but not the one on sizes: a zero width still
    // gives no buffer.
    EXPECT_FALSE(cv::detail::pixelBufferCreateWithAnyFormat(0, 2, 0x34323076));
}

// Read-only and read-write locks are counted apart. The address stays available while either kind
// is held and goes away when the last lock ends.
TEST(PixelBufferLock, BaseAddressOnlyWhileLockedAndUnlockMustMatch) {
    cv::PixelBuffer buffer = make(16, 4, 64);
    EXPECT_EQ(cv::pixelBufferGetBaseAddress(buffer), nullptr);
    // An unlock with no lock before it is an error, so the count cannot drop below zero.
    EXPECT_EQ(cv::pixelBufferUnlockBaseAddress(buffer, 0), cv::kReturnInvalidArgument);

    ASSERT_EQ(cv::pixelBufferLockBaseAddress(buffer, 0), cv::kReturnSuccess);
    auto* base = static_cast<unsigned char*>(cv::pixelBufferGetBaseAddress(buffer));
    ASSERT_NE(base, nullptr);
    std::memset(base, 0x5a, cv::pixelBufferGetDataSize(buffer));  // every byte is writable
    EXPECT_EQ(cv::pixelBufferLockBaseAddress(buffer, cv::kPixelBufferLock_ReadOnly),
              cv::kReturnSuccess);
    // A read-only unlock does not end the read-write lock, nor the other way round.
    EXPECT_EQ(cv::pixelBufferUnlockBaseAddress(buffer, cv::kPixelBufferLock_ReadOnly),
              cv::kReturnSuccess);
    // The single read-only lock is already gone, and the read-write lock that remains must not be
    // used up in its place.
    EXPECT_EQ(cv::pixelBufferUnlockBaseAddress(buffer, cv::kPixelBufferLock_ReadOnly),
              cv::kReturnInvalidArgument);
    // The address is the same as before, so a pointer taken under the outer lock stays valid when
    // an inner one ends.
    EXPECT_EQ(cv::pixelBufferGetBaseAddress(buffer), base);
    EXPECT_EQ(cv::pixelBufferUnlockBaseAddress(buffer, 0), cv::kReturnSuccess);
    EXPECT_EQ(cv::pixelBufferGetBaseAddress(buffer), nullptr);

    // Flag bits other than the read-only one are refused and not ignored.
    EXPECT_EQ(cv::pixelBufferLockBaseAddress(buffer, 2), cv::kReturnInvalidArgument);
    EXPECT_EQ(cv::pixelBufferLockBaseAddress(nullptr, 0), cv::kReturnInvalidArgument);
}

TEST(PixelBufferSurface, IdentifiersAreDistinctAndSealingIsIdempotent) {
    // Buffers alive at once are over distinct surfaces (released ones are reused: SurfacePoolTest).
    std::vector<cv::PixelBuffer> alive;
    std::set<std::uint64_t> ids;
    for (int i = 0; i < 32; ++i) {
        // Keeping the buffers in the vector is what makes the identifiers distinct; a released
        // surface could come back with the identifier it had before.
        alive.push_back(make(1, 1, 4));
        ids.insert(cv::detail::pixelBufferSurfaceID(alive.back()));
    }
    EXPECT_EQ(ids.size(), 32u);
    // Zero is kept free to mean no surface, and a received description with that identifier is
    // refused further down.
    EXPECT_EQ(ids.count(0), 0u);

    cv::PixelBuffer buffer = make(8, 2, 16);
    EXPECT_TRUE(cv::detail::pixelBufferSealForSharing(buffer));
    // Sealing a second time succeeds, so a buffer can be shared more than once without keeping
    // track of whether it is sealed.
    EXPECT_TRUE(cv::detail::pixelBufferSealForSharing(buffer));
    EXPECT_FALSE(cv::detail::pixelBufferSealForSharing(nullptr));
    // The creator keeps writing through its lock after sealing.
    ASSERT_EQ(cv::pixelBufferLockBaseAddress(buffer, 0), cv::kReturnSuccess);
    // A write that faulted here would show that sealing had taken away the creator's own access.
    static_cast<unsigned char*>(cv::pixelBufferGetBaseAddress(buffer))[0] = 7;
    EXPECT_EQ(cv::pixelBufferUnlockBaseAddress(buffer, 0), cv::kReturnSuccess);
}

// A descriptor and its description as they might arrive from another process.
class ReceivedBuffer : public ::testing::Test {
  protected:
    void SetUp() override {
        sent = make(16, 4, 128);  // 64 bytes of pixels in 128-byte rows: 512 bytes
        // Sealing has to come first, since a descriptor without the seals is refused on receipt.
        // ASSERT stops the setup if it fails, and the test body is then skipped.
        ASSERT_TRUE(cv::detail::pixelBufferSealForSharing(sent));
    }
    // The receiving call takes over the descriptor it is given. It gets a duplicate, so that
    // closing it leaves the sender's own descriptor open; both refer to the same memory.
    UniqueFD sentFD() const { return UniqueFD(::dup(cv::detail::pixelBufferFD(sent))); }
    std::uint64_t id() const { return cv::detail::pixelBufferSurfaceID(sent); }

    cv::PixelBuffer sent;
};

TEST_F(ReceivedBuffer, IsMappedReadOnlyAndLockedOnlyForReading) {
    cv::PixelBuffer received =
        cv::detail::pixelBufferFromFD(sentFD(), id(), 16, 4, 128, cv::kPixelFormatType_32BGRA);
    ASSERT_TRUE(received);
    EXPECT_TRUE(cv::detail::pixelBufferIsReadOnly(received));
    EXPECT_FALSE(cv::detail::pixelBufferIsReadOnly(sent));
    EXPECT_EQ(cv::detail::pixelBufferSurfaceID(received), id());
    EXPECT_EQ(cv::pixelBufferGetBytesPerRow(received), 128u);
    // A received buffer came from sealed memory, so sealing it again for passing on has to
    // succeed.
    EXPECT_TRUE(cv::detail::pixelBufferSealForSharing(received));

    // The refused lock must leave nothing behind: the next line still finds no address.
    EXPECT_EQ(cv::pixelBufferLockBaseAddress(received, 0), cv::kReturnInvalidArgument);
    EXPECT_EQ(cv::pixelBufferGetBaseAddress(received), nullptr);
    ASSERT_EQ(cv::pixelBufferLockBaseAddress(received, cv::kPixelBufferLock_ReadOnly),
              cv::kReturnSuccess);
    ASSERT_EQ(cv::pixelBufferLockBaseAddress(sent, 0), cv::kReturnSuccess);
    // Byte 129 is the second byte of the second row, as rows are 128 bytes apart. The receiver was
    // mapped and locked before the write, so seeing the value there proves shared memory and not a
    // copy.
    static_cast<unsigned char*>(cv::pixelBufferGetBaseAddress(sent))[129] = 0x42;
    EXPECT_EQ(static_cast<unsigned char*>(cv::pixelBufferGetBaseAddress(received))[129], 0x42);
    EXPECT_EQ(cv::pixelBufferUnlockBaseAddress(sent, 0), cv::kReturnSuccess);
    EXPECT_EQ(cv::pixelBufferUnlockBaseAddress(received, cv::kPixelBufferLock_ReadOnly),
              cv::kReturnSuccess);
}

TEST_F(ReceivedBuffer, AnyMismatchGivesNone) {
    struct Case {
        const char* what;
        std::uint64_t id;
        std::size_t width, height, bytesPerRow;
        cv::OSType format;
    };
    // Each case changes one field of a correct description of 512 bytes. Five rows need 640 bytes
    // and three need 384, and both are refused, so the size has to match exactly. A width of 33
    // needs 132 bytes and does not fit in a row of 128. In the last case height times stride does
    // not fit in size_t, so it must be caught before the product is used.
    const Case cases[] = {
        {"surface 0", 0, 16, 4, 128, cv::kPixelFormatType_32BGRA},
        {"format", id(), 16, 4, 128, 0x34323076},
        {"height beyond the file", id(), 16, 5, 128, cv::kPixelFormatType_32BGRA},
        {"height short of the file", id(), 16, 3, 128, cv::kPixelFormatType_32BGRA},
        {"rows beyond the file", id(), 16, 4, 256, cv::kPixelFormatType_32BGRA},
        {"rows narrower than the pixels", id(), 33, 4, 128, cv::kPixelFormatType_32BGRA},
        {"zero width", id(), 0, 4, 128, cv::kPixelFormatType_32BGRA},
        {"overflowing size", id(), 16, SIZE_MAX / 64, 128, cv::kPixelFormatType_32BGRA},
    };
    for (const auto& c : cases) {
        // A new duplicate for each case, because the call consumes the descriptor even when it
        // refuses it.
        EXPECT_FALSE(cv::detail::pixelBufferFromFD(sentFD(), c.id, c.width, c.height, c.bytesPerRow,
                                                   c.format))
            << c.what;
    }
}

TEST_F(ReceivedBuffer, RefusesDescriptorsThatAreNotSealedSharedMemory) {
    // An empty descriptor gives no buffer, although the rest of the description is correct.
    EXPECT_FALSE(
        cv::detail::pixelBufferFromFD(UniqueFD(), id(), 16, 4, 128, cv::kPixelFormatType_32BGRA));

    UniqueFD unsealed(::memfd_create("unsealed", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    // The file has exactly the size described, so the refusal can come only from the missing seals
    // and not from the size check.
    ASSERT_EQ(::ftruncate(unsealed.get(), 512), 0);
    EXPECT_FALSE(cv::detail::pixelBufferFromFD(std::move(unsealed), id(), 16, 4, 128,
                                               cv::kPixelFormatType_32BGRA));

    // Sealed against resizing but still writable by its sender.
    UniqueFD writable(::memfd_create("writable", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    ASSERT_EQ(::ftruncate(writable.get(), 512), 0);
    // F_SEAL_SEAL closes the set of seals, so one against writing can no longer be added. Having
    // some seals is not enough: the one against writing must be among them.
    ASSERT_EQ(::fcntl(writable.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), 0);
    EXPECT_FALSE(cv::detail::pixelBufferFromFD(std::move(writable), id(), 16, 4, 128,
                                               cv::kPixelFormatType_32BGRA));

    int pipeFDs[2];
    ASSERT_EQ(::pipe2(pipeFDs, O_CLOEXEC), 0);
    // Owns the write end so that it is closed when the test ends; the read end is handed to the
    // call below. A pipe is a valid descriptor but not a memory file, so it must be refused and
    // not mapped.
    UniqueFD pipeWrite(pipeFDs[1]);
    EXPECT_FALSE(cv::detail::pixelBufferFromFD(UniqueFD(pipeFDs[0]), id(), 16, 4, 128,
                                               cv::kPixelFormatType_32BGRA));
}

}  // namespace
