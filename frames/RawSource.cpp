// Raw frames from a descriptor.
#include "frames/RawSource.h"

#include <cerrno>
#include <cstring>

#include "frames/RawRead.h"

namespace orvane::frames {

// Turns each call into one blocking whole-frame read and maps its outcome to the frame source's
// result. End and failure are remembered and checked first, so later calls repeat them without
// touching the descriptor.
FrameSource::Result RawSource::next(std::span<std::uint8_t> picture) {
    if (failure_ != Failure::None) return Result::Failed;
    if (ended_) return Result::End;
    const RawRead read = readRawFrame(fd_, picture);
    received_ = read.received;
    static constexpr char kY4m[] = "YUV4MPEG2 ";
    // Tested before the outcome, so a Y4M input shorter than one raw frame is still named as Y4M,
    // not as cut. The - 1 leaves out the literal's terminating zero.
    if (frames_ == 0 && read.received >= sizeof kY4m - 1 &&
        std::memcmp(picture.data(), kY4m, sizeof kY4m - 1) == 0) {
        failure_ = Failure::IsY4m;
        error_ = name_ + ": is Y4M video, not raw BGRA";
        return Result::Failed;
    }
    switch (read.outcome) {
        case RawRead::Outcome::Frame:
            ++frames_;
            return Result::Picture;
        case RawRead::Outcome::End:
            ended_ = true;
            return Result::End;
        case RawRead::Outcome::Partial:
            failure_ = Failure::CutFrame;
            error_ = name_ + ": ended inside frame " + std::to_string(frames_) + " after " +
                     std::to_string(read.received) + " of " + std::to_string(picture.size()) +
                     " bytes";
            return Result::Failed;
        case RawRead::Outcome::Failed:
            // Saved at once, since building the message may change errno.
            errno_ = errno;
            failure_ = Failure::ReadFailed;
            error_ = name_ + ": reading frame " + std::to_string(frames_) +
                     " failed: " + std::strerror(errno_);
            return Result::Failed;
    }
    return Result::Failed;
}

}  // namespace orvane::frames
