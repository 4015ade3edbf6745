// Matching pictures read back from a browser against the written test pictures, by PSNR.
#include "contrib/camerapage/PictureMatch.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "common/Geometry.h"
#include "frames/Pattern.h"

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
    : first_(first), count_(count), last_(first), drawn_(kFrameBytes) {
    if (count == 0) throw std::invalid_argument("no candidates");
}

std::vector<std::uint8_t> PictureMatcher::sampleOf(std::span<const std::uint8_t> bgra) {
    std::vector<std::uint8_t> rgb;
    rgb.reserve((kFrameWidth / kStep) * (kFrameHeight / kStep) * 3);
    for (std::uint32_t y = kStep / 2; y < kFrameHeight; y += kStep) {
        for (std::uint32_t x = kStep / 2; x < kFrameWidth; x += kStep) {
            const std::uint8_t* p = &bgra[std::size_t{y} * kFrameBytesPerRow + x * 4];
            rgb.insert(rgb.end(), {p[2], p[1], p[0]});
        }
    }
    return rgb;
}

const std::vector<std::uint8_t>& PictureMatcher::sample(std::uint64_t number) {
    auto found = samples_.find(number);
    if (found != samples_.end()) return found->second;
    frames::drawPattern(number, drawn_);
    return samples_.emplace(number, sampleOf(drawn_)).first->second;
}

Match PictureMatcher::match(std::span<const std::uint8_t> rgba) {
    if (rgba.size() != kFrameBytes) throw std::invalid_argument("not a 1280 x 720 RGBA picture");
    // The picture's own sample, as RGB (sampleOf reads BGRA: swap red and blue first).
    std::vector<std::uint8_t> seen;
    seen.reserve((kFrameWidth / kStep) * (kFrameHeight / kStep) * 3);
    for (std::uint32_t y = kStep / 2; y < kFrameHeight; y += kStep) {
        for (std::uint32_t x = kStep / 2; x < kFrameWidth; x += kStep) {
            const std::uint8_t* p = &rgba[std::size_t{y} * kFrameBytesPerRow + x * 4];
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
    const std::vector<std::uint8_t> blackSample(seen.size(), 0);
    if (sampleDb(blackSample) >= kMatchDb) {
        std::fill(drawn_.begin(), drawn_.end(), std::uint8_t{0});
        for (std::size_t i = 3; i < drawn_.size(); i += 4) drawn_[i] = 0xff;
        m.psnr = psnrRgbaToBgra(rgba, drawn_);
        if (m.psnr >= kMatchDb) {
            m.kind = Kind::Black;
            return m;
        }
    }

    // Pictures arrive in the order written: look from the last match on, then back, and stop at
    // the first candidate that matches. The pictures just before and after it are always
    // compared too (they are the closest to it), and so is every candidate already looked at.
    const std::uint64_t end = first_ + count_;
    const std::uint64_t hint = std::clamp(last_, first_, end - 1);
    std::unordered_map<std::uint64_t, double> compared;  // sample PSNR by number
    const auto compare = [&](std::uint64_t n) {
        auto found = compared.find(n);
        if (found == compared.end()) found = compared.emplace(n, sampleDb(sample(n))).first;
        return found->second;
    };
    std::optional<std::uint64_t> hit;
    for (std::uint64_t i = 0; i < count_ && !hit; ++i) {
        const std::uint64_t n = hint + i < end ? hint + i : hint - (hint + i - end) - 1;
        // The sample tells the full PSNR to within a few dB; only a near one is worth drawing.
        if (compare(n) < kMatchDb - 6) continue;
        frames::drawPattern(n, drawn_);
        const double full = psnrRgbaToBgra(rgba, drawn_);
        if (full >= kMatchDb) {
            hit = n;
            m.psnr = full;
        }
    }
    if (hit) {
        if (*hit > first_) compare(*hit - 1);
        if (*hit + 1 < end) compare(*hit + 1);
    }
    std::optional<std::uint64_t> closest;
    double closestDb = -1;
    for (const auto& [n, db] : compared) {
        if (hit && n == *hit) continue;
        m.nextPsnr = std::max(m.nextPsnr, db);
        if (db > closestDb) {
            closestDb = db;
            closest = n;
        }
    }
    if (hit) {
        m.picture = hit;
        if (m.nextPsnr < kMatchDb) {
            m.kind = Kind::Picture;
            last_ = *hit;
        }
        return m;
    }
    // Nothing matched: every candidate was compared.
    if (closest) {
        m.picture = closest;
        frames::drawPattern(*closest, drawn_);
        m.psnr = psnrRgbaToBgra(rgba, drawn_);
    }
    return m;
}

}  // namespace orvane::camerapage
