// The numbered test picture as a frame source.
#pragma once

#include <cstdint>

#include "frames/FrameSource.h"

namespace orvane::frames {

// Gives drawPattern(first), drawPattern(first + 1), ... for ever. One thread, as FrameSource says.
class PatternSource final : public FrameSource {
  public:
    explicit PatternSource(std::uint64_t firstNumber = 0) : number_(firstNumber) {}

    Result next(std::span<std::uint8_t> picture) override;
    const std::string& error() const override { return error_; }

    // The number the next picture shows.
    std::uint64_t nextNumber() const { return number_; }

  private:
    std::uint64_t number_;
    std::string error_;  // never set: the pattern does not fail
};

}  // namespace orvane::frames
