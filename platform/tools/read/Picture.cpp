// Hash and solid-colour test of a BGRA picture.
#include "tools/read/Picture.h"

#include <cstdio>
#include <cstring>

namespace hostos::tools {

// Walks a borrowed picture row by row, to hash it or to find out whether it has a single colour,
// and formats both results as fixed-width hex. Only the pixel bytes of a row count, so pictures
// that differ just in padding give equal results.
std::uint64_t pixelHash(const Picture& picture) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::size_t y = 0; y < picture.height; ++y) {
        const std::uint8_t* p = picture.row(y);
        for (std::size_t i = 0; i < picture.rowBytes(); ++i) {
            hash = (hash ^ p[i]) * 0x100000001b3ull;
        }
    }
    return hash;
}

std::optional<std::uint32_t> solidColor(const Picture& picture) {
    // An empty picture has no first pixel to compare with.
    if (picture.width == 0 || picture.height == 0) return std::nullopt;
    std::uint8_t first[4];
    std::memcpy(first, picture.row(0), 4);
    for (std::size_t y = 0; y < picture.height; ++y) {
        const std::uint8_t* p = picture.row(y);
        for (std::size_t x = 0; x < picture.width; ++x) {
            if (std::memcmp(p + 4 * x, first, 4) != 0) return std::nullopt;
        }
    }
    // The first byte goes highest, so the hex digits read in memory order: bytes 10 20 30 ff print
    // as 102030ff.
    return std::uint32_t(first[0]) << 24 | std::uint32_t(first[1]) << 16 |
           std::uint32_t(first[2]) << 8 | std::uint32_t(first[3]);
}

std::string hashText(std::uint64_t hash) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

std::string colorText(std::uint32_t bytesInMemoryOrder) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", bytesInMemoryOrder);
    return text;
}

}  // namespace hostos::tools
