// The frame stream on feedbridge's standard input: header layout, the frame record and its reader.
//
// A stream is frame after frame, each a 32-byte little-endian header followed at once by one
// 1280 x 720 BGRA picture of 3,686,400 bytes; it ends when the writer closes it.
//
// Header: "ORFH" | version 1 | width 1280 | height 720 | bytes per row 5120 | payload 3,686,400 |
// sequence (64 bits, low word first). Every number is unsigned 32-bit little-endian except the
// sequence.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvane {

inline constexpr std::array<std::uint8_t, 4> magic{'O', 'R', 'F', 'H'};
inline constexpr std::uint32_t kFrameVersion = 1;
inline constexpr std::size_t kFrameHeaderBytes = 32;

// The unsigned little-endian number in p[0..3], assembled byte by byte (same on every machine).
std::uint32_t u32(const std::uint8_t* p);

// One frame of the stream, held in memory. A reader keeps one for the whole stream and reads every
// frame into it: `sequence` is the last header's that passed the checks (0 before any), `pixels`
// holds exactly the payload after a successful read (empty before any) and keeps its storage from
// frame to frame.
struct Frame {
    std::uint64_t sequence = 0;
    std::vector<std::uint8_t> pixels;
};

// A blocking byte source. read() behaves like read(2) on a blocking descriptor: it waits for at
// least one byte and returns how many it stored (at most `count`), 0 at the end of the input, or
// -1 when the input failed. Used by one thread at a time.
class Input {
  public:
    virtual ~Input() = default;
    virtual std::ptrdiff_t read(std::uint8_t* into, std::size_t count) = 0;
};

// An open descriptor that the caller owns (feedbridge passes 0, its standard input). Interrupted
// reads are retried; a non-blocking descriptor is waited on, so reads block as on a pipe.
class FdInput final : public Input {
  public:
    explicit FdInput(int fd) : fd_(fd) {}
    std::ptrdiff_t read(std::uint8_t* into, std::size_t count) override;
    int fd() const { return fd_; }

  private:
    int fd_;
};

// Bytes held in memory (tests, the fuzzer). The bytes must outlive the input.
class MemoryInput final : public Input {
  public:
    explicit MemoryInput(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::ptrdiff_t read(std::uint8_t* into, std::size_t count) override;

  private:
    std::span<const std::uint8_t> bytes_;
};

// When `fd` is a pipe, asks the kernel for a pipe buffer that holds a whole frame (falling back to
// 1 MiB), so that a payload arrives in fewer, larger reads. What is read does not change; any
// failure is ignored. Returns the pipe's capacity afterwards, or 0 when `fd` is no pipe.
std::size_t enlargePipe(int fd);

// The two halves of readFrame, for a caller that reads the payload straight into memory of its
// own (feedbridge reads it into the camera's pixel buffer: the read is the frame's only copy).
// readFrameHeader reads and checks the next header: the frame's sequence, or none when the input
// ended cleanly before the first byte of a frame; it raises as readFrame does for a header.
// readFramePixels then reads that frame's payload as kFrameHeight rows of kFrameBytesPerRow bytes,
// row r at base + r * bytesPerRow (bytesPerRow >= kFrameBytesPerRow; bytes between rows are left as
// they are), and raises "TRUNCATED_FRAME" as readFrame does.
std::optional<std::uint64_t> readFrameHeader(Input& input);
void readFramePixels(Input& input, std::uint8_t* base, std::size_t bytesPerRow);

// Reads the next frame into `frame`. True when one complete frame now stands in it; false when the
// input ended cleanly before the first byte of a frame (the frame is left as it was). Raises
// std::runtime_error("INVALID_FRAME_HEADER") for a header cut short by the end of the input, a
// failed input before any header byte, or a wrong magic, version or geometry (tested in that
// order); std::runtime_error("TRUNCATED_FRAME") when fewer payload bytes than a frame arrive
// before the input ends. The sequence is set before the payload is read; the payload storage is
// allocated at the first frame only. Never resynchronises after an error.
bool readFrame(Input& input, Frame& frame);

// The 32 header bytes a writer sends before each payload.
std::array<std::uint8_t, kFrameHeaderBytes> encodeHeader(std::uint64_t sequence);

}  // namespace orvane
