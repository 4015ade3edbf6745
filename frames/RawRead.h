// Reading whole raw frames from a descriptor, telling a clean end from an input cut mid-frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvane::frames {

struct RawRead {
    enum class Outcome {
        Frame,    // `into` is full
        End,      // the input ended before the first byte of a frame
        Partial,  // the input ended after `received` bytes, fewer than a frame
        Failed,   // read(2) failed after `received` bytes; errno tells why
    };
    Outcome outcome;
    std::size_t received;
};

// Blocks until `into` is full or the input ends; retries EINTR.
RawRead readRawFrame(int fd, std::span<std::uint8_t> into);

// Writes all bytes; false with errno set on failure (EPIPE when the reader went away).
bool writeFull(int fd, std::span<const std::uint8_t> bytes);

}  // namespace orvane::frames
