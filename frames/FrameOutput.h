// Where the frame writer's pictures go: the frame stream, raw BGRA, or one hash line per picture.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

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
    // the reader went away).
    bool write();
    // Writes the picture written last once more as the next frame, painting and copying nothing
    // (a still picture held). Only after a write(); picture() must not have been painted since.
    bool writeAgain();

    std::uint64_t written() const { return written_; }
    std::uint64_t nextSequence() const { return firstSequence_ + written_; }

  private:
    struct Buffer;

    // Hands `bytes` of `buffer` to the pipe, or writes them where it takes no pages.
    bool send(Buffer& buffer, std::span<const std::uint8_t> bytes);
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
    std::vector<std::unique_ptr<Buffer>> buffers_;
    Buffer* current_ = nullptr;  // what picture() gives
    Buffer* last_ = nullptr;     // what write() wrote last
};

}  // namespace orvane::frames
