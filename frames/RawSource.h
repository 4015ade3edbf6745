// Raw 1280 x 720 BGRA frames read from a descriptor, as a frame source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "frames/FrameSource.h"

namespace orvane::frames {

// Reads one whole frame per tick straight into the caller's buffer. Refuses an input that starts
// as Y4M video (the one format easily mistaken for raw frames) rather than misreading it. Borrows
// the descriptor; blocks in read(2). One thread, as FrameSource says.
class RawSource final : public FrameSource {
  public:
    // `name` is the input's name in error().
    RawSource(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

    Result next(std::span<std::uint8_t> picture) override;
    const std::string& error() const override { return error_; }

    // Why it failed, for callers that say more than error() does.
    enum class Failure {
        None,
        ReadFailed,  // read(2) failed; errorNumber() says why
        CutFrame,    // the input ended inside a frame, after received() of its bytes
        IsY4m,       // the input is Y4M video
    };
    Failure failure() const { return failure_; }
    int errorNumber() const { return errno_; }
    std::size_t received() const { return received_; }
    // Whole frames given so far.
    std::uint64_t frames() const { return frames_; }

  private:
    int fd_;
    std::string name_;
    std::string error_;
    Failure failure_ = Failure::None;
    bool ended_ = false;
    int errno_ = 0;
    std::size_t received_ = 0;
    std::uint64_t frames_ = 0;
};

}  // namespace orvane::frames
