// The checks of payloads beyond their framing, and validation of a message of any type.
#include "hostos_ipc/Protocol.h"

#include <set>

namespace hostos::ipc::proto {

namespace {

constexpr std::uint32_t kBGRA = 0x42475241;

bool validFormat(const FormatDesc& f) {
    return f.width > 0 && f.height > 0 && f.width <= 16384 && f.height <= 16384;
}

}  // namespace

bool valid(const Sample& s) {
    if (s.surface == 0 || s.pixelFormat != kBGRA || (s.received && s.hasFd)) return false;
    if (s.width == 0 || s.height == 0 || s.width > 16384 || s.height > 16384) return false;
    // Rows may be padded (an alignment of up to 4096 bytes, or up to 65536 bytes added to each).
    if (s.bytesPerRow < s.width * 4 || s.bytesPerRow > s.width * 4 + 65536 + 4096) return false;
    return true;
}

bool valid(const RegisterProvider& r) {
    std::set<Uuid> ids;
    for (const DeviceDesc& d : r.devices) {
        if (d.name.empty() || !ids.insert(d.id).second) return false;
        if (!d.hasLegacyID && !d.legacyID.empty()) return false;
        for (const StreamDesc& s : d.streams) {
            if (s.name.empty() || s.clockType > 2) return false;
            if (s.direction != StreamDirection::Source && s.direction != StreamDirection::Sink) {
                return false;
            }
            if (!ids.insert(s.id).second) return false;
            for (const FormatDesc& f : s.formats) {
                if (!validFormat(f)) return false;
            }
        }
    }
    return true;
}

bool validate(const Message& m) {
    return visit(AllMessages{}, m, [](const auto&) { return true; });
}

}  // namespace hostos::ipc::proto
