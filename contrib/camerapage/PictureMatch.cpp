// Matching pictures read back from a browser against the written test pictures, by PSNR.
#include "contrib/camerapage/PictureMatch.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "common/Geometry.h"
#include "contrib/framewriter/Pattern.h"

namespace orvane::camerapage {

namespace {

constexpr std::uint32_t kStep = 8;  // the sample: every 8th pixel of every 8th row
constexpr double kIdenticalDb = 99;

double psnrOfSquares(double sumOfSquares, std::size_t values) {
    if (sumOfSquares == 0) return kIdenticalDb;
    const double mse = sumOfSquares / double(values);
    return 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace

double psnrRgbaToBgra(std::span<const std::uint8_t> rgba, std::span<const std::uint8_t> bgra) {
    if (rgba.size() != bgra.size() || rgba.size() % 4 != 0) {
        throw std::invalid_argument("pictures of different sizes");
    }
    double sum = 0;
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        const int dr = int(rgba[i]) - bgra[i + 2];
        const int dg = int(rgba[i + 1]) - bgra[i + 1];
        const int db = int(rgba[i + 2]) - bgra[i];
        sum += dr * dr + dg * dg + db * db;
    }
    return psnrOfSquares(sum, rgba.size() / 4 * 3);
}

PictureMatcher::PictureMatcher(std::uint64_t first, std::uint64_t count)
    : first_(first), count_(count), drawn_(FrameBytes) {}

std::vector<std::uint8_t> PictureMatcher::sampleOf(std::span<const std::uint8_t> bgra) {
    std::vector<std::uint8_t> rgb;
    rgb.reserve((FrameWidth / kStep) * (FrameHeight / kStep) * 3);
    for (std::uint32_t y = kStep / 2; y < FrameHeight; y += kStep) {
        for (std::uint32_t x = kStep / 2; x < FrameWidth; x += kStep) {
            const std::uint8_t* p = &bgra[std::size_t{y} * FrameBytesPerRow + x * 4];
            rgb.insert(rgb.end(), {p[2], p[1], p[0]});
        }
    }
    return rgb;
}

const std::vector<std::uint8_t>& PictureMatcher::sample(std::uint64_t number) {
    auto found = samples_.find(number);
    if (found != samples_.end()) return found->second;
    framewriter::drawPattern(number, drawn_);
    return samples_.emplace(number, sampleOf(drawn_)).first->second;
}

Match PictureMatcher::match(std::span<const std::uint8_t> rgba) {
    if (rgba.size() != FrameBytes) throw std::invalid_argument("not a 1280 x 720 RGBA picture");
    // The picture's own sample, as RGB (sampleOf reads BGRA: swap red and blue first).
    std::vector<std::uint8_t> seen;
    seen.reserve((FrameWidth / kStep) * (FrameHeight / kStep) * 3);
    for (std::uint32_t y = kStep / 2; y < FrameHeight; y += kStep) {
        for (std::uint32_t x = kStep / 2; x < FrameWidth; x += kStep) {
            const std::uint8_t* p = &rgba[std::size_t{y} * FrameBytesPerRow + x * 4];
            seen.insert(seen.end(), {p[0], p[1], p[2]});
        }
    }
    const auto sampleDb = [&](const std::vector<std::uint8_t>& candidate) {
        double sum = 0;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            const int d = int(seen[i]) - candidate[i];
            sum += d * d;
        }
        return psnrOfSquares(sum, seen.size());
    };

    Match m;
    std::fill(drawn_.begin(), drawn_.end(), std::uint8_t{0});
    for (std::size_t i = 3; i < drawn_.size(); i += 4) drawn_[i] = 0xff;
    if (sampleDb(sampleOf(drawn_)) >= kMatchDb) {
        m.psnr = psnrRgbaToBgra(rgba, drawn_);
        if (m.psnr >= kMatchDb) {
            m.kind = Kind::Black;
            return m;
        }
    }

    double best = -1, next = -1;
    std::uint64_t bestNumber = first_;
    for (std::uint64_t n = first_; n < first_ + count_; ++n) {
        const double db = sampleDb(sample(n));
        if (db > best) {
            next = best;
            best = db;
            bestNumber = n;
        } else if (db > next) {
            next = db;
        }
    }
    m.nextPsnr = std::max(next, 0.0);
    if (best < 0) return m;
    framewriter::drawPattern(bestNumber, drawn_);
    m.psnr = psnrRgbaToBgra(rgba, drawn_);
    m.picture = bestNumber;
    if (m.psnr >= kMatchDb && m.nextPsnr < kMatchDb) m.kind = Kind::Picture;
    return m;
}

}  // namespace orvane::camerapage
