// Whole-frame reads and writes on descriptors.
#include "frames/RawRead.h"

#include <unistd.h>

#include <cerrno>

namespace orvane::frames {

// Both functions loop because one read(2) or write(2) may move fewer bytes than asked, as pipes
// often do. End of input counts as clean only if nothing of the frame had arrived.
RawRead readRawFrame(int fd, std::span<std::uint8_t> into) {
    std::size_t got = 0;
    while (got < into.size()) {
        const ssize_t n = ::read(fd, into.data() + got, into.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {RawRead::Outcome::Failed, got};
        }
        if (n == 0) return {got == 0 ? RawRead::Outcome::End : RawRead::Outcome::Partial, got};
        got += std::size_t(n);
    }
    return {RawRead::Outcome::Frame, got};
}

bool writeFull(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A short write drops only the bytes already taken, so the next call resumes right after
        // them.
        bytes = bytes.subspan(std::size_t(n));
    }
    return true;
}

}  // namespace orvane::frames
