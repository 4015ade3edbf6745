// Pixel buffers handed to another process: a real child receives the descriptor over a socket
// pair, sees the sender's pixels through shared memory and cannot change them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "ChildProcess.h"
#include "SurfaceWire.h"
#include "hostos/media.h"
#include "hostos_internal/surface.h"
#include "hostos_internal/unique_fd.h"

namespace {

using hostos::UniqueFD;

// Drives a child process through two kinds of exchange. In the first, the parent fills a buffer
// with a known pattern, seals it, sends its descriptor over a socket pair and reads the child's
// report up to a marker line; it then changes one pixel, lets the child go on, and finally checks
// its own memory. The pixel must change before the go byte is written. In the second, the child
// runs with a given row padding setting and the strides it prints through a pipe are compared with
// the expected text.
cv::PixelBuffer makePatternBuffer(std::size_t width, std::size_t height, std::int64_t alignment) {
    cf::Dictionary attributes;
    attributes.entries.emplace(cv::kPixelBufferBytesPerRowAlignmentKey, alignment);
    cv::PixelBuffer buffer;
    EXPECT_EQ(cv::pixelBufferCreate(cf::kAllocatorDefault, width, height,
                                    cv::kPixelFormatType_32BGRA, &attributes, &buffer),
              cv::kReturnSuccess);
    EXPECT_EQ(cv::pixelBufferLockBaseAddress(buffer, 0), cv::kReturnSuccess);
    auto* base = static_cast<unsigned char*>(cv::pixelBufferGetBaseAddress(buffer));
    const std::size_t bpr = cv::pixelBufferGetBytesPerRow(buffer);
    std::memset(base, 0xee, bpr * height);  // padding bytes too, so a child's write would show
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t px = surface_test::patternPixel(x, y);
            std::memcpy(base + y * bpr + x * 4, &px, 4);
        }
    }
    EXPECT_EQ(cv::pixelBufferUnlockBaseAddress(buffer, 0), cv::kReturnSuccess);
    return buffer;
}

bool sendBuffer(int socket, const cv::PixelBuffer& buffer) {
    surface_test::BufferMessage message{
        cv::detail::pixelBufferSurfaceID(buffer), cv::pixelBufferGetWidth(buffer),
        cv::pixelBufferGetHeight(buffer), cv::pixelBufferGetBytesPerRow(buffer),
        cv::pixelBufferGetPixelFormatType(buffer)};
    iovec iov{&message, sizeof message};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Looks at msg_control and msg_controllen, so both must be set before this call.
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN covers the header and the data without trailing padding; CMSG_SPACE, which sized
    // the array, includes that padding.
    c->cmsg_len = CMSG_LEN(sizeof(int));
    // The kernel gives the receiver a descriptor of its own for the same file, so this number
    // stays open on our side.
    const int fd = cv::detail::pixelBufferFD(buffer);
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return ::sendmsg(socket, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof message);
}

// Reads key=value lines until `last` (or end of stream).
std::map<std::string, std::string> readReport(int socket, const std::string& last) {
    std::map<std::string, std::string> report;
    std::string line;
    char ch = 0;
    // Reads a byte at a time so that nothing after the last wanted line is consumed; the next call
    // carries on from there. At end of stream an unfinished line is dropped.
    while (::read(socket, &ch, 1) == 1) {
        if (ch != '\n') {
            line.push_back(ch);
            continue;
        }
        // "pattern=ok" becomes report["pattern"] = "ok"; a line without '=', such as "ready", is
        // kept as a key with an empty value.
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            report[line] = "";
        } else {
            report[line.substr(0, eq)] = line.substr(eq + 1);
        }
        // Compares only the start of the line, so "firstPixel" also matches
        // "firstPixel=287454020".
        if (line.rfind(last, 0) == 0) break;
        line.clear();
    }
    return report;
}

TEST(SurfaceSharing, ChildSeesThePixelsAndCannotChangeThem) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // Owning both ends from here on closes them even when an ASSERT leaves the test early.
    UniqueFD ours(pair[0]);
    UniqueFD theirs(pair[1]);

    // 100 pixels = 400 bytes, padded to 448 per row, so the padding is part of what is shared.
    cv::PixelBuffer buffer = makePatternBuffer(100, 8, 64);
    ASSERT_EQ(cv::pixelBufferGetBytesPerRow(buffer), 448u);
    ASSERT_TRUE(cv::detail::pixelBufferSealForSharing(buffer));

    surface_test::Child child = surface_test::spawnChild("receive", theirs.get(), -1);
    ASSERT_GT(child.pid, 0);
    // With our copy of the child's end closed, a child that dies early gives end of stream;
    // otherwise readReport would wait forever.
    theirs.reset();
    ASSERT_TRUE(sendBuffer(ours.get(), buffer));

    auto report = readReport(ours.get(), "ready");
    EXPECT_EQ(report["mapped"], "ok");
    EXPECT_EQ(report["surfaceID"], std::to_string(cv::detail::pixelBufferSurfaceID(buffer)));
    EXPECT_EQ(report["lockWrite"], "denied");
    EXPECT_EQ(report["lockRead"], "ok");
    EXPECT_EQ(report["pattern"], "ok");
    for (const char* breach : {"write", "mmapWrite", "mprotect", "truncate", "grow", "punchHole",
                               "addSeal", "reopenWrite"}) {
        // A line the child never sent reads as an empty string, so a skipped attempt fails here as
        // well.
        EXPECT_EQ(report[breach], "denied") << breach;
    }

    // The sender still writes through its own lock after sealing, and the child sees it.
    ASSERT_EQ(cv::pixelBufferLockBaseAddress(buffer, 0), cv::kReturnSuccess);
    auto* base = static_cast<unsigned char*>(cv::pixelBufferGetBaseAddress(buffer));
    const std::uint32_t changed = 0x11223344;
    std::memcpy(base, &changed, 4);
    // The child waits for a byte and ignores its value. Sent after the memcpy, it guarantees that
    // the child looks at the changed pixel.
    ASSERT_EQ(::write(ours.get(), "g", 1), 1);
    report = readReport(ours.get(), "firstPixel");
    EXPECT_EQ(report["firstPixel"], std::to_string(changed));
    // Zero means the child got through its whole sequence, since its early exits return 1 or 2.
    EXPECT_EQ(child.wait(), 0);

    // Nothing the child tried reached our memory: every byte but the one pixel we changed holds
    // the pattern or the padding fill.
    const std::size_t bpr = cv::pixelBufferGetBytesPerRow(buffer);
    bool intact = true;
    for (std::uint32_t y = 0; y < 8; ++y) {
        // Walks the full stride, not just the width: 448 / 4 = 112 words per row, of which 0 to 99
        // are pixels and 100 to 111 are padding.
        for (std::size_t i = 0; i < bpr; i += 4) {
            std::uint32_t px = 0;
            std::memcpy(&px, base + y * bpr + i, 4);
            const std::uint32_t x = static_cast<std::uint32_t>(i / 4);
            const std::uint32_t expected = (x == 0 && y == 0) ? changed
                                           : x < 100          ? surface_test::patternPixel(x, y)
                                                              : 0xeeeeeeee;
            intact = intact && px == expected;
        }
    }
    EXPECT_TRUE(intact);
    EXPECT_EQ(cv::pixelBufferUnlockBaseAddress(buffer, 0), cv::kReturnSuccess);
}

// The row padding setting is read by the process that creates the buffer; an alignment attribute
// takes precedence over it.
struct PaddingCase {
    const char* setting;  // null: unset
    // Expected stride of a 1280-pixel row created without attributes: 5120 bytes plus whatever the
    // setting adds.
    std::size_t plainBytesPerRow;
};

class RowPaddingSetting : public ::testing::TestWithParam<PaddingCase> {};

TEST_P(RowPaddingSetting, GivesTheChildsStride) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    UniqueFD readEnd(out[0]);
    UniqueFD writeEnd(out[1]);
    surface_test::Child child = surface_test::spawnChild(
        "stride", -1, writeEnd.get(), "HOSTOS_PIXEL_ROW_PADDING", GetParam().setting);
    ASSERT_GT(child.pid, 0);
    // The read loop below ends only when every write end is closed, so ours must go before it
    // starts.
    writeEnd.reset();
    std::string text;
    char chunk[64];
    ssize_t n = 0;
    while ((n = ::read(readEnd.get(), chunk, sizeof chunk)) > 0) text.append(chunk, n);
    EXPECT_EQ(child.wait(), 0);
    // The second number is the same in every case: the aligned buffer's 4000 bytes round up to
    // 4032 whatever the setting says.
    EXPECT_EQ(text, std::to_string(GetParam().plainBytesPerRow) + " 4032\n");
}

// The setting is added to the row, not used as an alignment: 5120 is already a multiple of 64, yet
// "64" gives 5184. Zero, a negative number, trailing letters and a very large number all leave
// 5120.
INSTANTIATE_TEST_SUITE_P(Settings, RowPaddingSetting,
                         ::testing::Values(PaddingCase{nullptr, 5120}, PaddingCase{"64", 5184},
                                           PaddingCase{"4", 5124}, PaddingCase{"0", 5120},
                                           PaddingCase{"-8", 5120}, PaddingCase{"12x", 5120},
                                           PaddingCase{"9999999", 5120}));

}  // namespace
