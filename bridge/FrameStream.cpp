// Reader and header encoder of the frame stream.
#include "bridge/FrameStream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/Geometry.h"

namespace orvane {

namespace {

// Turns a byte source into checked frames and builds the matching header. readFull gathers the
// partial reads of an Input into whole blocks; readFrameHeader and readFramePixels turn a short
// block into an exception, and readFrame runs the two in turn. Header and payload reads must
// alternate, because only the position in the input tells what the next byte means.
struct ReadResult {
    std::size_t count = 0;
    bool failed = false;  // the input failed (as opposed to ending)
};

// Reads until `count` bytes have arrived or the input ends or fails.
ReadResult readFull(Input& input, std::uint8_t* into, std::size_t count) {
    ReadResult result;
    while (result.count < count) {
        // A read may deliver less than asked, so each one continues where the last stopped: after
        // 20 of 32 bytes, the next asks for 12 at offset 20.
        const std::ptrdiff_t got = input.read(into + result.count, count - result.count);
        if (got <= 0) {
            result.failed = got < 0;
            break;
        }
        result.count += static_cast<std::size_t>(got);
    }
    return result;
}

void put32(std::uint8_t* p, std::uint32_t v) {
    // Lowest byte first: 1280 is 0x500 and is stored as 00 05 00 00.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

[[noreturn]] void raise(const char* code) {
    throw std::runtime_error(code);
}

}  // namespace

std::uint32_t u32(const std::uint8_t* p) {
    // Each byte is widened to unsigned before its shift; left alone it would promote to signed
    // int, and a p[3] of 128 or more would reach the sign bit.
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

std::ptrdiff_t FdInput::read(std::uint8_t* into, std::size_t count) {
    for (;;) {
        const ssize_t got = ::read(fd_, into, count);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd p{fd_, POLLIN, 0};
            // The poll result's events are not examined: the next read reports data, end or error
            // itself.
            if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
        }
        return -1;
    }
}

std::ptrdiff_t MemoryInput::read(std::uint8_t* into, std::size_t count) {
    const std::size_t n = std::min(count, bytes_.size());
    // An empty span may hold a null pointer, which memcpy must not receive even for zero bytes.
    if (n > 0) std::memcpy(into, bytes_.data(), n);
    bytes_ = bytes_.subspan(n);
    return static_cast<std::ptrdiff_t>(n);
}

std::size_t enlargePipe(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return 0;
    // The kernel rounds up to a power of two of pages: 4 MiB holds header and payload together.
    // Unprivileged processes are capped by /proc/sys/fs/pipe-max-size (1 MiB by default).
    for (int size : {4 << 20, 1 << 20}) {
        if (::fcntl(fd, F_SETPIPE_SZ, size) >= 0) break;
    }
    const int now = ::fcntl(fd, F_GETPIPE_SZ);
    return now > 0 ? static_cast<std::size_t>(now) : 0;
}

std::optional<std::uint64_t> readFrameHeader(Input& input) {
    std::array<std::uint8_t, kFrameHeaderBytes> header;
    const ReadResult got = readFull(input, header.data(), header.size());
    // The count alone cannot tell a clean end from a failure before the first byte, so failed
    // decides.
    if (got.count == 0 && !got.failed) return std::nullopt;
    if (got.count < header.size()) raise("INVALID_FRAME_HEADER");

    const std::uint8_t* h = header.data();
    // The payload length in the header is only compared, never used as a size.
    if (!std::equal(magic.begin(), magic.end(), h) || u32(h + 4) != kFrameVersion ||
        u32(h + 8) != kFrameWidth || u32(h + 12) != kFrameHeight ||
        u32(h + 16) != kFrameBytesPerRow || u32(h + 20) != kFrameBytes) {
        raise("INVALID_FRAME_HEADER");
    }
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined. Low word 5 and
    // high word 1 give 4,294,967,301.
    return std::uint64_t{u32(h + 24)} | std::uint64_t{u32(h + 28)} << 32;
}

void readFramePixels(Input& input, std::uint8_t* base, std::size_t bytesPerRow) {
    if (bytesPerRow == kFrameBytesPerRow) {
        if (readFull(input, base, kFrameBytes).count < kFrameBytes) raise("TRUNCATED_FRAME");
        return;
    }
    // With 5184 bytes per row, row 2 starts at 10,368 and 64 bytes after each row stay untouched.
    for (std::size_t row = 0; row < kFrameHeight; ++row) {
        if (readFull(input, base + row * bytesPerRow, kFrameBytesPerRow).count <
            kFrameBytesPerRow) {
            raise("TRUNCATED_FRAME");
        }
    }
}

bool readFrame(Input& input, Frame& frame) {
    const auto sequence = readFrameHeader(input);
    if (!sequence) return false;
    // If the payload read raises, the frame already has the new sequence but incomplete pixels.
    frame.sequence = *sequence;
    frame.pixels.resize(kFrameBytes);
    readFramePixels(input, frame.pixels.data(), kFrameBytesPerRow);
    return true;
}

std::array<std::uint8_t, kFrameHeaderBytes> encodeHeader(std::uint64_t sequence) {
    // The offsets must match those readFrameHeader checks: 4 magic bytes, five 4-byte numbers and
    // an 8-byte sequence fill the 32 bytes without a gap.
    std::array<std::uint8_t, kFrameHeaderBytes> header{};
    std::copy(magic.begin(), magic.end(), header.begin());
    put32(&header[4], kFrameVersion);
    put32(&header[8], kFrameWidth);
    put32(&header[12], kFrameHeight);
    put32(&header[16], kFrameBytesPerRow);
    put32(&header[20], static_cast<std::uint32_t>(kFrameBytes));
    put32(&header[24], static_cast<std::uint32_t>(sequence));
    put32(&header[28], static_cast<std::uint32_t>(sequence >> 32));
    return header;
}

}  // namespace orvane
