// Where the frame writer's pictures go: the frame stream, raw BGRA, or one hash line per picture.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

namespace orvane::frames {

// Sets the pipe behind `fd` to the largest buffer the system allows (/proc/sys/fs/pipe-max-size),
// halving the request while the kernel refuses it (a user over its pipe-buffer quota), never below
// what the pipe has. Returns the pipe's capacity afterwards, 0 when `fd` is no pipe.
std::size_t enlargePipeToMaximum(int fd);

// Writes pictures one after another with sequences counting up from `firstSequence`. The picture
// is painted straight into picture(), which keeps its bytes between writes, so writing the same
// picture again costs no copy. Used by one thread.
class FrameOutput {
  public:
    enum class Mode {
        Frames,  // the frame stream: a header, then the picture, in one write(2)
        Raw,     // the picture alone
        Hashes,  // "SEQUENCE FNV1A64" lines on `lines`, flushed each
    };
    FrameOutput(Mode mode, int fd, std::FILE* lines, std::uint64_t firstSequence);

    std::span<std::uint8_t> picture() { return picture_; }

    // Writes picture() as the next frame. False when the descriptor failed, with errno set (EPIPE:
    // the reader went away).
    bool write();

    std::uint64_t written() const { return written_; }
    std::uint64_t nextSequence() const { return firstSequence_ + written_; }

  private:
    Mode mode_;
    int fd_;
    std::FILE* lines_;
    std::uint64_t firstSequence_;
    std::uint64_t written_ = 0;
    std::vector<std::uint8_t> buffer_;  // header, then the picture
    std::span<std::uint8_t> picture_;
};

}  // namespace orvane::frames
