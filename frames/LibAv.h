// Owning handles for the libav* objects the frame writer uses, and their error text.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <memory>
#include <string>

namespace orvane::frames::av {

struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct ScalerFreer {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

using Format = std::unique_ptr<AVFormatContext, FormatCloser>;
using Codec = std::unique_ptr<AVCodecContext, CodecFreer>;
using Packet = std::unique_ptr<AVPacket, PacketFreer>;
using Frame = std::unique_ptr<AVFrame, FrameFreer>;
using Scaler = std::unique_ptr<SwsContext, ScalerFreer>;

// Threads for libav*'s own decoder and filter pools: as many as the machine has (0). ThreadSanitizer
// cannot see how the (uninstrumented) libav* libraries synchronise their own threads and reports
// their frame handover as races, so its builds run libav* on the calling thread only.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kThreads = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr int kThreads = 1;
#else
inline constexpr int kThreads = 0;
#endif
#else
inline constexpr int kThreads = 0;
#endif

// AV_TIME_BASE_Q without its C compound literal: libav*'s own microsecond time base.
inline constexpr AVRational kMicroseconds{1, AV_TIME_BASE};

// av_strerror's text for an AVERROR code.
std::string errorText(int code);

}  // namespace orvane::frames::av
