// Choosing what of a camera the PipeWire export publishes, and under which name.
#include "tools/pipewire/CameraSource.h"

#include <numeric>

namespace hostos::tools::pipewire {

namespace {
// Decides whether a catalogued device can be published and reduces it to the fixed facts the nodes
// are built from. cameraSource rejects at the first unmet condition and writes the reason to
// `why`, which stays untouched on success. The naming functions depend on the UID alone, so they
// need no stored state to give the same result again.
constexpr std::int32_t kMaxSide = 16384;
// Limits the UID part only; with the 14 characters of either prefix a name has at most 110.
constexpr std::size_t kMaxUidInName = 96;
}  // namespace

std::optional<CameraSource> cameraSource(const DeviceInfo& device, std::string* why) {
    const StreamInfo* stream = device.firstSource();
    if (stream == nullptr) {
        *why = "it has no source stream";
        return std::nullopt;
    }
    if (!stream->format) {
        *why = "its source stream states no format";
        return std::nullopt;
    }
    const cmio::StreamFormat& format = *stream->format;
    // CameraNode::fill reads four bytes per pixel from this stream, so another layout cannot be
    // passed on.
    if (format.pixelFormat != cv::kPixelFormatType_32BGRA) {
        *why = "its source stream gives " + fourCCText(format.pixelFormat) + ", not BGRA";
        return std::nullopt;
    }
    // Zero and negative sizes must be turned away before the casts to unsigned below, where a
    // negative one would become huge.
    if (format.width <= 0 || format.height <= 0 || format.width > kMaxSide ||
        format.height > kMaxSide) {
        *why = "its source stream states the size " + std::to_string(format.width) + " x " +
               std::to_string(format.height);
        return std::nullopt;
    }
    CameraSource source;
    source.device = device.id;
    source.stream = stream->id;
    source.uid = device.uid;
    source.name = device.name;
    source.width = static_cast<std::uint32_t>(format.width);
    source.height = static_cast<std::uint32_t>(format.height);
    // The rate is the inverse of the frame duration, so timescale becomes the numerator: 20/600 s
    // reduces by 20 to 30/1, and 1001/30000 s gives 30000/1001. A missing, invalid or non-positive
    // duration keeps the default rate.
    if (const auto& d = stream->frameDuration;
        d && (d->flags & cm::kTimeFlags_Valid) && d->value > 0 && d->timescale > 0) {
        const auto value = static_cast<std::uint64_t>(d->value);
        const auto scale = static_cast<std::uint64_t>(d->timescale);
        const std::uint64_t g = std::gcd(value, scale);
        // Tested after the reduction, so large terms with a common factor may still fit. If either
        // does not, both defaults stay, never a mix.
        if (scale / g <= UINT32_MAX && value / g <= UINT32_MAX) {
            source.rateNum = static_cast<std::uint32_t>(scale / g);
            source.rateDen = static_cast<std::uint32_t>(value / g);
        }
    }
    return source;
}

namespace {
std::string plainName(std::string name, std::string_view uid) {
    // Works byte by byte, so a character that takes two bytes in UTF-8 becomes two underscores.
    for (const char c : uid.substr(0, kMaxUidInName)) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        name += plain ? c : '_';
    }
    return name;
}
}  // namespace

std::string nodeName(std::string_view uid) {
    return plainName("hostos-camera.", uid);
}

std::string deviceName(std::string_view uid) {
    return plainName("hostos-device.", uid);
}

}  // namespace hostos::tools::pipewire
