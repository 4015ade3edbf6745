// The surfaces this process received from the daemon, kept mapped until the daemon says they went.
#include "SurfaceReceiver.h"

#include "SurfaceSender.h"

namespace cmio::detail {

std::optional<KeptSurface> SurfaceReceiver::keep(const proto::Sample& s, ipc::Message& m) {
    if (s.hasFd) {
        if (m.fds.empty()) return std::nullopt;
        auto memory =
            cv::detail::surfaceFromFD(std::move(m.fds.front()), s.surface, s.width, s.height,
                                      s.bytesPerRow, s.pixelFormat, connection_);
        m.fds.clear();
        cm::FormatDescription format;
        if (!memory || cm::videoFormatDescriptionCreateForImageBuffer(
                           cf::kAllocatorDefault, cv::detail::pixelBufferOverSurface(memory, {}),
                           &format) != cm::kNoErr) {
            return std::nullopt;
        }
        count_.fetch_add(1);
        received_[s.surface] = Received{std::move(memory), std::move(format)};
    }
    auto it = received_.find(s.surface);
    if (it == received_.end()) return std::nullopt;
    return it->second;
}

cm::SampleBuffer SurfaceReceiver::sample(const proto::Sample& s, ipc::Message& m) {
    // Every delivery counts as a use by this process until given back, also one that fails here.
    std::optional<KeptSurface> kept = keep(s, m);
    if (!kept) {
        giveBack_(s.surface, 1);
        return nullptr;
    }
    // One buffer per delivery, over the mapping kept for the surface: its end gives that one use
    // back, whatever other frames of the same surface are still held.
    return over(*kept, s, [giveBack = giveBack_, key = s.surface] { giveBack(key, 1); });
}

cm::SampleBuffer SurfaceReceiver::sampleHeld(const proto::Sample& s,
                                             std::function<void()> release) {
    auto it = received_.find(s.surface);
    if (it == received_.end()) {
        release();
        return nullptr;
    }
    return over(it->second, s, std::move(release));
}

cm::SampleBuffer SurfaceReceiver::over(const KeptSurface& r, const proto::Sample& s,
                                       std::function<void()> onRelease) {
    cv::PixelBuffer buffer = cv::detail::pixelBufferOverSurface(r.memory, std::move(onRelease));
    if (cv::pixelBufferGetWidth(buffer) != s.width ||
        cv::pixelBufferGetHeight(buffer) != s.height ||
        cv::pixelBufferGetBytesPerRow(buffer) != s.bytesPerRow) {
        return nullptr;  // the buffer's end gives the use back
    }
    cm::SampleTimingInfo timing{fromWire(s.duration), fromWire(s.presentation), fromWire(s.decode)};
    cm::SampleBuffer out;
    if (cm::sampleBufferCreateReadyWithImageBuffer(cf::kAllocatorDefault, buffer, r.format, &timing,
                                                   &out) != cm::kNoErr) {
        return nullptr;
    }
    return out;
}

}  // namespace cmio::detail
