// ns::UUID: random version-4 UUIDs and their canonical text form.
#include <cctype>

#include "Random.h"
#include "hostos/ns.h"

namespace ns {

// Makes random UUIDs and converts them to and from the 36-character dashed form. Parsing takes hex
// digits of either case while printing uses capitals, so a round trip may change the text but not
// the bytes.
UUID UUID::make() {
    std::array<std::uint8_t, 16> b{};
    hostos::detail::randomBytes(b.data(), b.size());
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return UUID(b);
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isDashPosition(std::size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

}  // namespace

std::optional<UUID> UUID::fromString(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::array<std::uint8_t, 16> b{};
    std::size_t out = 0;
    // Pairs start right after a dash or another pair, the last at 34, so text[i + 1] stays in
    // range and exactly 16 bytes are written.
    for (std::size_t i = 0; i < text.size();) {
        if (isDashPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int hi = hexValue(text[i]);
        const int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0 || isDashPosition(i + 1)) return std::nullopt;
        // 'A' and '7' give 10 << 4 | 7, which is 0xA7.
        b[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return UUID(b);
}

std::string UUID::string() const {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Byte 6 follows twelve digits and one dash, so its dash lands at position 13, as
        // isDashPosition expects.
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(kDigits[bytes_[i] >> 4]);
        s.push_back(kDigits[bytes_[i] & 0x0f]);
    }
    return s;
}

}  // namespace ns
