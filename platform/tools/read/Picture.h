// A borrowed view of one locked BGRA picture, and what the reader computes from its pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace hostos::tools {

// Rows of width * 4 bytes (blue, green, red, alpha) start bytesPerRow apart; bytesPerRow may exceed
// width * 4, and the bytes past a row's pixels are never read.
struct Picture {
    const std::uint8_t* base = nullptr;
    std::size_t width = 0;
    std::size_t height = 0;
    std::size_t bytesPerRow = 0;

    const std::uint8_t* row(std::size_t y) const { return base + y * bytesPerRow; }
    std::size_t rowBytes() const { return width * 4; }
};

// 64-bit FNV-1a over the picture's pixel bytes, row after row without padding: the same value as
// FNV-1a over the picture written as raw BGRA.
std::uint64_t pixelHash(const Picture& picture);

// When every pixel holds the same four bytes: those bytes in memory order (B, G, R, A).
std::optional<std::uint32_t> solidColor(const Picture& picture);

// Sixteen lower-case hex digits.
std::string hashText(std::uint64_t hash);
// Eight lower-case hex digits of the four bytes in memory order ("000000ff" for opaque black).
std::string colorText(std::uint32_t bytesInMemoryOrder);

}  // namespace hostos::tools
