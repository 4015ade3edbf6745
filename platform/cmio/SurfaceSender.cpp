// The surfaces this process sent to the daemon: the descriptor goes with the first use only.
#include "SurfaceSender.h"

#include <fcntl.h>

namespace cmio::detail {

cm::Time fromWire(const proto::WireTime& t) {
    return cm::Time{t.value, t.timescale, t.flags, t.epoch};
}
proto::WireTime toWire(const cm::Time& t) {
    return proto::WireTime{t.value, t.timescale, t.flags, t.epoch};
}

bool SurfaceSender::encode(const cm::SampleBuffer& buffer, proto::Sample& out, ipc::Message& m) {
    cv::PixelBuffer image = cm::sampleBufferGetImageBuffer(buffer);
    const auto memory = cv::detail::pixelBufferSurface(image);
    if (!memory) return false;
    // Surfaces this process let go of since the last send: the daemon forgets them first.
    for (auto it = sent_.begin(); it != sent_.end();) {
        if (it->second.memory.expired()) {
            released_.push_back(it->first);
            order_.erase(it->second.order);
            it = sent_.erase(it);
        } else {
            ++it;
        }
    }
    const std::uint64_t id = cv::detail::surfaceID(*memory);
    if (id == 0) return false;
    out.surface = id;
    out.width = static_cast<std::uint32_t>(cv::pixelBufferGetWidth(image));
    out.height = static_cast<std::uint32_t>(cv::pixelBufferGetHeight(image));
    out.bytesPerRow = static_cast<std::uint32_t>(cv::pixelBufferGetBytesPerRow(image));
    out.pixelFormat = cv::pixelBufferGetPixelFormatType(image);
    out.duration = toWire(cm::sampleBufferGetDuration(buffer));
    out.presentation = toWire(cm::sampleBufferGetPresentationTimeStamp(buffer));
    out.decode = toWire(cm::sampleBufferGetDecodeTimeStamp(buffer));
    out.hasFd = false;
    out.received = false;
    if (cv::detail::surfaceOrigin(*memory) == connection_) {
        out.received = true;  // passed on by the daemon's key while this buffer keeps it in use
        return true;
    }
    if (sent_.count(id) != 0) {
        cv::detail::surfaceNoteSent(*memory, connection_, false);
        return true;
    }
    std::function<void()> gone;
    if (onGone) gone = [f = onGone, id] { f(id); };
    if (!cv::detail::pixelBufferSealForSharing(image)) return false;
    hostos::UniqueFD fd(
        ::fcntl(cv::detail::pixelBufferFD(image), F_DUPFD_CLOEXEC, hostos::kFirstPlatformFD));
    if (!fd) return false;
    m.fds.push_back(std::move(fd));
    out.hasFd = true;
    cv::detail::surfaceNoteSent(*memory, connection_, true, std::move(gone));
    order_.push_back(id);
    sent_.emplace(id, Entry{memory, std::prev(order_.end())});
    // Beyond the bound the oldest are forgotten, except pooled surfaces that others may still use:
    // the daemon's word that they are free must still find them.
    for (auto it = order_.begin(); sent_.size() > kLimit && it != order_.end();) {
        auto entry = sent_.find(*it);
        auto held = entry->second.memory.lock();
        if (held && !cv::detail::surfaceMayBeForgotten(*held)) {
            ++it;
            continue;
        }
        released_.push_back(*it);
        sent_.erase(entry);
        it = order_.erase(it);
    }
    return true;
}

std::vector<std::uint64_t> SurfaceSender::takeReleased() {
    return std::exchange(released_, {});
}

bool SurfaceSender::forget(std::uint64_t id) {
    auto it = sent_.find(id);
    if (it == sent_.end()) return false;
    order_.erase(it->second.order);
    sent_.erase(it);
    return true;
}

}  // namespace cmio::detail
