// Child process of the core tests: receives a pixel buffer over a socket and reports what it can
// and cannot do with it, or reports the row stride its own settings give.
//
//   platform_core_test_child receive   (socket on fd 3) reports key=value lines back on fd 3
//   platform_core_test_child stride    prints "<bytes per row without attributes> <with alignment
//   64>"
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "SurfaceWire.h"
#include "hostos/media.h"
#include "hostos_internal/surface.h"

namespace {

// Plays the receiving process of the sharing tests. receive() takes one message with its attached
// descriptor, wraps it as a pixel buffer, checks the pixels, then attempts one change after
// another and reports how each ended. The order is a protocol: the "ready" line closes the first
// batch, and one byte from the peer releases the final firstPixel line. stride() uses no socket
// and prints two row strides to standard output. The exit code tells the parent how far the run
// got.
constexpr int kSocket = 3;

void report(const std::string& line) {
    // A stream socket keeps no message boundaries, so the newline is what lets the reader split
    // the lines. MSG_NOSIGNAL turns a vanished peer into a failed send instead of a SIGPIPE that
    // would kill the child.
    const std::string text = line + "\n";
    (void)::send(kSocket, text.data(), text.size(), MSG_NOSIGNAL);
}

// "ok" when the call succeeded (a breach), otherwise "denied".
std::string outcome(bool succeeded) {
    return succeeded ? "ok" : "denied";
}

int receive() {
    surface_test::BufferMessage message{};
    iovec iov{&message, sizeof message};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Anything but the whole struct counts as a failed exchange and exits with 2, while a buffer
    // that cannot be built exits with 1.
    if (::recvmsg(kSocket, &msg, MSG_CMSG_CLOEXEC) != static_cast<ssize_t>(sizeof message)) {
        return 2;
    }
    const cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return 2;
    int received = -1;
    std::memcpy(&received, CMSG_DATA(c), sizeof received);
    hostos::UniqueFD fd(received);
    // Noted before fd is moved away; the attempts below use this number in system calls that
    // bypass the buffer's own functions.
    const int raw = fd.get();

    cv::PixelBuffer buffer =
        cv::detail::pixelBufferFromFD(std::move(fd), message.surfaceID, message.width,
                                      message.height, message.bytesPerRow, message.format);
    report("mapped=" + outcome(buffer != nullptr));
    if (!buffer) return 1;
    report("surfaceID=" + std::to_string(cv::detail::pixelBufferSurfaceID(buffer)));
    report("lockWrite=" + outcome(cv::pixelBufferLockBaseAddress(buffer, 0) == 0));
    // This read-only lock stays held for all the reads through base below, until the unlock at the
    // end.
    report("lockRead=" +
           outcome(cv::pixelBufferLockBaseAddress(buffer, cv::kPixelBufferLock_ReadOnly) == 0));

    auto* base = static_cast<unsigned char*>(cv::pixelBufferGetBaseAddress(buffer));
    const std::size_t bpr = cv::pixelBufferGetBytesPerRow(buffer);
    bool pattern = base != nullptr;
    // The inner break leaves only its row; testing pattern here ends the remaining rows, and skips
    // them all when base is null.
    for (std::uint32_t y = 0; pattern && y < message.height; ++y) {
        for (std::uint32_t x = 0; x < message.width; ++x) {
            std::uint32_t px = 0;
            // Rows are bpr apart, not width * 4: with a stride of 448, pixel (1, 2) starts at byte
            // 2 * 448 + 4 = 900.
            std::memcpy(&px, base + y * bpr + x * 4, 4);
            if (px != surface_test::patternPixel(x, y)) {
                pattern = false;
                break;
            }
        }
    }
    report("pattern=" + outcome(pattern));

    // Every way a receiver might change what the sender and other receivers see.
    const std::size_t size = cv::pixelBufferGetDataSize(buffer);
    const unsigned char byte = 0;
    report("write=" + outcome(::pwrite(raw, &byte, 1, 0) == 1));
    void* writable = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, raw, 0);
    report("mmapWrite=" + outcome(writable != MAP_FAILED));
    if (writable != MAP_FAILED) ::munmap(writable, size);
    // Tries to upgrade the mapping the buffer already has, where the mmap above asked for a new
    // one.
    report("mprotect=" + outcome(::mprotect(base, size, PROT_READ | PROT_WRITE) == 0));
    report("truncate=" + outcome(::ftruncate(raw, 0) == 0));
    report("grow=" + outcome(::ftruncate(raw, static_cast<off_t>(size * 2)) == 0));
    report("punchHole=" + outcome(::fallocate(raw, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
                                              static_cast<off_t>(size)) == 0));
    // Seals belong to the file, not to one descriptor, so a seal added here would bind the sender
    // too.
    report("addSeal=" + outcome(::fcntl(raw, F_ADD_SEALS, F_SEAL_WRITE) == 0));
    // Opening through /proc makes a new descriptor with its own access mode, so a read-only
    // descriptor alone would not stop this. Either the open or the mapping may be what fails.
    const std::string path = "/proc/self/fd/" + std::to_string(raw);
    const int reopened = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    report("reopenWrite=" +
           outcome(reopened >= 0 && ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED,
                                           reopened, 0) != MAP_FAILED));
    report("ready");

    // The sender changes its first pixel after we mapped ours: the memory is shared, not copied.
    char go = 0;
    // Blocks until the sender has changed the pixel; reading sooner could still see the old value.
    if (::recv(kSocket, &go, 1, 0) != 1) return 2;
    std::uint32_t first = 0;
    std::memcpy(&first, base, 4);
    report("firstPixel=" + std::to_string(first));
    cv::pixelBufferUnlockBaseAddress(buffer, cv::kPixelBufferLock_ReadOnly);
    return 0;
}

int stride() {
    cv::PixelBuffer plain;
    cv::PixelBuffer aligned;
    cf::Dictionary attributes;
    // 1000 pixels take 4000 bytes, which rounds up to 4032 (63 * 64), so the effect of the
    // alignment is visible.
    attributes.entries.emplace(cv::kPixelBufferBytesPerRowAlignmentKey, std::int64_t{64});
    if (cv::pixelBufferCreate(cf::kAllocatorDefault, 1280, 720, cv::kPixelFormatType_32BGRA,
                              nullptr, &plain) != 0 ||
        cv::pixelBufferCreate(cf::kAllocatorDefault, 1000, 2, cv::kPixelFormatType_32BGRA,
                              &attributes, &aligned) != 0) {
        return 1;
    }
    std::printf("%zu %zu\n", cv::pixelBufferGetBytesPerRow(plain),
                cv::pixelBufferGetBytesPerRow(aligned));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "receive") == 0) return receive();
    if (argc == 2 && std::strcmp(argv[1], "stride") == 0) return stride();
    // Differs from the 0, 1 and 2 the modes return, so a wrong command line can be told from a
    // failed run.
    return 64;
}
