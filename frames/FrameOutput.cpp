// Frame output and the pipe it goes through.
#include "frames/FrameOutput.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "bridge/FrameStream.h"
#include "common/Geometry.h"
#include "frames/Pattern.h"
#include "frames/RawRead.h"

namespace orvane::frames {

std::size_t enlargePipeToMaximum(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return 0;
    const int now = ::fcntl(fd, F_GETPIPE_SZ);
    long maximum = 0;
    std::ifstream("/proc/sys/fs/pipe-max-size") >> maximum;
    for (long size = maximum; size > now; size /= 2) {
        if (::fcntl(fd, F_SETPIPE_SZ, int(std::min<long>(size, 1L << 30))) >= 0) break;
    }
    const int after = ::fcntl(fd, F_GETPIPE_SZ);
    return after > 0 ? std::size_t(after) : 0;
}

FrameOutput::FrameOutput(Mode mode, int fd, std::FILE* lines, std::uint64_t firstSequence)
    : mode_(mode), fd_(fd), lines_(lines), firstSequence_(firstSequence) {
    const std::size_t header = mode == Mode::Frames ? orvane::kFrameHeaderBytes : 0;
    buffer_.assign(header + orvane::kFrameBytes, 0);
    picture_ = std::span(buffer_).subspan(header);
}

bool FrameOutput::write() {
    const std::uint64_t sequence = nextSequence();
    switch (mode_) {
        case Mode::Hashes:
            std::fprintf(lines_, "%llu %016llx\n", static_cast<unsigned long long>(sequence),
                         static_cast<unsigned long long>(fnv1a64(picture_)));
            if (std::fflush(lines_) != 0) return false;
            break;
        case Mode::Frames: {
            const auto header = orvane::encodeHeader(sequence);
            std::copy(header.begin(), header.end(), buffer_.begin());
            [[fallthrough]];
        }
        case Mode::Raw:
            if (!writeFull(fd_, buffer_)) return false;
            break;
    }
    ++written_;
    return true;
}

}  // namespace orvane::frames
