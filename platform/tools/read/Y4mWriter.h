// Writes BGRA pictures as a YUV4MPEG2 stream that ffmpeg, ffplay and other programs read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/read/Output.h"
#include "tools/read/Picture.h"

namespace hostos::tools {

// The stream carries 4:4:4 planes ("C444", no chroma subsampling) in BT.601 full range, declared
// with the tag "XCOLORRANGE=FULL": Y = 0.299 R + 0.587 G + 0.114 B, Cb and Cr centred on 128 over
// the whole 0..255 range. Of the layouts ffmpeg's Y4M reader accepts, this one loses the least:
// converting back to BGRA gives every channel within a few steps of the original (alpha is not
// carried; it reads back as opaque).
//
// Owned by one thread. The header is written before the first picture, from that picture's size;
// a later picture of another size is refused (Failed) and nothing of it is written.
class Y4mWriter {
  public:
    // fps as a fraction, e.g. 30 / 1 (from the stream's frame duration 1/30 s).
    Y4mWriter(int fd, std::uint32_t fpsNumerator, std::uint32_t fpsDenominator);

    WriteResult write(const Picture& picture);

    static std::string header(std::size_t width, std::size_t height, std::uint32_t fpsNumerator,
                              std::uint32_t fpsDenominator);

  private:
    int fd_;
    std::uint32_t fpsNumerator_;
    std::uint32_t fpsDenominator_;
    std::size_t width_ = 0;
    std::size_t height_ = 0;
    std::vector<std::uint8_t> frame_;  // "FRAME\n" and the three planes, reused
};

// Converts one picture into three planes of width * height bytes each (Y, Cb, Cr), as above.
void bgraToYuv444Full(const Picture& picture, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr);

}  // namespace hostos::tools
