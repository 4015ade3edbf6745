// Where the frame writer's pictures go: the frame stream, raw BGRA, or one hash line per picture.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

#include "bridge/FrameStream.h"

namespace orvane::frames {

// Sets the pipe behind `fd` to the largest buffer the system allows (/proc/sys/fs/pipe-max-size),
// halving the request while the kernel refuses it (a user over its pipe-buffer quota), never below
// what the pipe has. Returns the pipe's capacity afterwards, 0 when `fd` is no pipe.
std::size_t enlargePipeToMaximum(int fd);

// Writes pictures one after another with sequences counting up from `firstSequence`. The picture
// is painted straight into picture(). Used by one thread.
//
// Into a pipe the pictures are not copied: their pages are handed to the pipe (vmsplice), so the
// reader's read is the picture's only copy between the two processes. A picture's buffer is
// therefore not written again while the pipe still holds any of its bytes: picture() is one of a
// few page-aligned buffers (as many as the pipe's capacity needs, counted again when the pipe
// grows), the one written last when the pipe has drained it, else another one that the pipe no
// longer holds. So after write() picture() may be another buffer, holding an older picture: paint
// every byte of each picture (a FrameSource repaints a buffer other than its previous one). The
// reader must copy what it reads (read(2)); one that splices the pipe on would pass on pages that
// change under it. Into anything else (a file, a terminal) the bytes are written with write(2)
// and picture() stays the same buffer, keeping its bytes between writes.
//
// A descriptor set O_NONBLOCK is never waited for: write() and writeAgain() hand over what it takes
// now and return, the rest of the frame pending (pending()), and resume() hands over more of it
// once the descriptor is writable again (poll(2) POLLOUT says so). The frame counts as written as
// soon as it began (written(), nextSequence()); its bytes follow in order, and picture() is never
// the buffer they come from while some are pending.
class FrameOutput {
  public:
    enum class Mode {
        Frames,  // the frame stream: a header, then the picture
        Raw,     // the picture alone
        Hashes,  // "SEQUENCE FNV1A64" lines on `lines`, flushed each
    };
    FrameOutput(Mode mode, int fd, std::FILE* lines, std::uint64_t firstSequence);
    ~FrameOutput();
    FrameOutput(const FrameOutput&) = delete;
    FrameOutput& operator=(const FrameOutput&) = delete;

    // Where to paint the next picture: kFrameBytes long, rows of kFrameBytesPerRow bytes.
    std::span<std::uint8_t> picture();

    // Writes picture() as the next frame. False when the descriptor failed, with errno set (EPIPE:
    // the reader went away), and while a frame is pending (EAGAIN, nothing written).
    bool write();
    // Writes the picture written last once more as the next frame, painting and copying nothing
    // (a still picture held). Only after a write(); picture() must not have been painted since.
    bool writeAgain();

    // A non-blocking descriptor took only part of the frame written last.
    bool pending() const { return !pendingHeader_.empty() || !pendingBytes_.empty(); }
    // Hands over what is pending as far as the descriptor takes it now; pending() says whether
    // some is left. False when the descriptor failed, with errno set.
    bool resume();

    std::uint64_t written() const { return written_; }
    std::uint64_t nextSequence() const { return firstSequence_ + written_; }

  private:
    struct Buffer;

    // Makes `bytes` of `buffer` the frame's pending bytes, after `header` bytes of againHeader_
    // (a copy, written first), and hands them over.
    bool send(Buffer& buffer, std::span<const std::uint8_t> bytes, std::size_t header = 0);
    // Hands the pending bytes to the pipe, or writes them where it takes no pages; waits for the
    // descriptor unless it is non-blocking.
    bool sendPending();
    // A buffer the pipe holds none of, made when every one is still queued; none when the kernel
    // refuses memory.
    Buffer* freeBuffer();

    Mode mode_;
    int fd_;
    std::FILE* lines_;
    std::uint64_t firstSequence_;
    std::uint64_t written_ = 0;
    bool toPipe_ = false;            // pictures go by vmsplice
    std::uint64_t streamBytes_ = 0;  // bytes written into fd_ so far
    bool nonBlocking_ = false;       // O_NONBLOCK: never waited for
    std::array<std::uint8_t, orvane::kFrameHeaderBytes> againHeader_{};  // writeAgain()'s, copied
    std::span<const std::uint8_t> pendingHeader_;  // its last bytes, not written yet
    Buffer* pendingBuffer_ = nullptr;              // where pendingBytes_ lie
    std::span<const std::uint8_t> pendingBytes_;   // of the frame, not handed over yet
    bool full_ = false;                            // the descriptor took less than it was given
    bool spliceBegun_ = false;                     // the pipe took pages of the pending frame
    std::vector<std::unique_ptr<Buffer>> buffers_;
    Buffer* current_ = nullptr;  // what picture() gives
    Buffer* last_ = nullptr;     // what write() wrote last
};

}  // namespace orvane::frames
