// Which written test picture a browser showed: matches a 1280 x 720 RGBA picture read back from a
// page (a canvas, a screenshot) against the numbered pictures of orvane-framewriter --pattern.
//
// Browsers convert the camera's BGRA (to I420 and back, with their own rounding and scaling), so
// pictures are compared by PSNR over the red, green and blue channels rather than exactly. A
// picture and the one written after it differ by far more than a browser's conversion changes
// (about 17 dB between neighbours, above 40 dB after a conversion round trip), so a picture that
// reaches kMatchDb against one candidate and stays below it against every other is that one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace orvane::camerapage {

inline constexpr double kMatchDb = 35.0;

enum class Kind { Black, Picture, Other };

struct Match {
    Kind kind = Kind::Other;
    std::optional<std::uint64_t> picture;  // the number (Picture), or the closest candidate (Other)
    double psnr = 0;      // against that picture (Picture), black (Black) or the closest (Other)
    // The highest against any other candidate compared (on a sample of the pixels): always the
    // pictures just before and after the match, and every candidate looked at before it.
    double nextPsnr = 0;
};

// PSNR in dB of two pictures' red, green and blue (an RGBA and a BGRA buffer of the same size);
// 99 for identical pictures.
double psnrRgbaToBgra(std::span<const std::uint8_t> rgba, std::span<const std::uint8_t> bgra);

// Matches pictures against the candidates first .. first + count - 1 (count >= 1). Draws each
// candidate once, when first needed, and keeps a sample of it. Pictures are expected in the order
// written: each search starts at the last picture matched and goes up, then down from it, and
// stops at the first candidate that matches, so a stream of pictures costs a few candidates each.
// Not thread-safe.
class PictureMatcher {
  public:
    PictureMatcher(std::uint64_t first, std::uint64_t count);

    // `rgba` is 1280 x 720 RGBA without row padding (a canvas's getImageData). Black when it is
    // within kMatchDb of opaque black; Picture when a candidate reaches kMatchDb and no other
    // compared one does (its neighbours always are); Other when no candidate reaches it (every
    // candidate was compared) or two do.
    Match match(std::span<const std::uint8_t> rgba);

  private:
    const std::vector<std::uint8_t>& sample(std::uint64_t number);
    static std::vector<std::uint8_t> sampleOf(std::span<const std::uint8_t> pixels);

    std::uint64_t first_, count_;
    std::uint64_t last_;  // the last picture matched, where the next search starts
    std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> samples_;  // by number
    std::vector<std::uint8_t> drawn_;  // one BGRA picture, reused
};

}  // namespace orvane::camerapage
