// A bwdif filter graph.
#include "frames/Deinterlacer.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/mathematics.h>
}

namespace orvane::frames {

// Runs pictures through a chain of three filters: a buffer source, bwdif and a buffer sink.
// create() builds the chain for one size, format and time base, so a caller checks fits() and
// needs a new object when the pictures change. push() feeds the source and pull() empties the
// sink; NeedMore asks for another push, and End follows once push(nullptr) has flushed the chain.
bool isInterlaced(const AVFrame& picture) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 7, 100)
    return (picture.flags & AV_FRAME_FLAG_INTERLACED) != 0;
#else
    return picture.interlaced_frame != 0;
#endif
}

std::unique_ptr<Deinterlacer> Deinterlacer::create(const AVFrame& like, AVRational timeBase,
                                                   std::string* error) {
    // Owned from here on, so an early return frees the graph, and the filters in it, through the
    // destructor.
    std::unique_ptr<Deinterlacer> d(new Deinterlacer());
    d->graph_ = avfilter_graph_alloc();
    if (d->graph_ == nullptr) {
        *error = av::errorText(AVERROR(ENOMEM));
        return nullptr;
    }
    // libavfilter wants the thread count set before filters are added to the graph.
    d->graph_->nb_threads = av::kThreads;
    d->timeBase_ = timeBase;
    d->width_ = like.width;
    d->height_ = like.height;
    d->format_ = like.format;
    // libav writes an unknown aspect as 0/1; square pixels stand in for it.
    const AVRational sar = like.sample_aspect_ratio.num > 0 && like.sample_aspect_ratio.den > 0
                               ? like.sample_aspect_ratio
                               : AVRational{1, 1};
    // For 1920x1080, format 0 and a 1/90000 base:
    // video_size=1920x1080:pix_fmt=0:time_base=1/90000:pixel_aspect=1/1.
    const std::string args =
        "video_size=" + std::to_string(like.width) + "x" + std::to_string(like.height) +
        ":pix_fmt=" + std::to_string(like.format) + ":time_base=" + std::to_string(timeBase.num) +
        "/" + std::to_string(timeBase.den) + ":pixel_aspect=" + std::to_string(sar.num) + "/" +
        std::to_string(sar.den);
    AVFilterContext* bwdif = nullptr;
    int ret = avfilter_graph_create_filter(&d->source_, avfilter_get_by_name("buffer"), "in",
                                           args.c_str(), nullptr, d->graph_);
    // The first failing step leaves its code in ret and the later ones are skipped, so the message
    // names the real cause.
    if (ret >= 0) {
        // send_frame gives one picture per frame, where send_field would give one per field and
        // double the rate.
        ret = avfilter_graph_create_filter(&bwdif, avfilter_get_by_name("bwdif"), "deinterlace",
                                           "mode=send_frame:parity=auto:deint=interlaced", nullptr,
                                           d->graph_);
    }
    if (ret >= 0) {
        ret = avfilter_graph_create_filter(&d->sink_, avfilter_get_by_name("buffersink"), "out",
                                           nullptr, nullptr, d->graph_);
    }
    if (ret >= 0) ret = avfilter_link(d->source_, 0, bwdif, 0);
    if (ret >= 0) ret = avfilter_link(bwdif, 0, d->sink_, 0);
    if (ret >= 0) ret = avfilter_graph_config(d->graph_, nullptr);
    if (ret < 0) {
        *error = "cannot deinterlace: " + av::errorText(ret);
        return nullptr;
    }
    return d;
}

Deinterlacer::~Deinterlacer() {
    avfilter_graph_free(&graph_);
}

bool Deinterlacer::fits(const AVFrame& picture) const {
    return picture.width == width_ && picture.height == height_ && picture.format == format_;
}

bool Deinterlacer::push(AVFrame* picture, std::string* error) {
    // The filters carry pts, so the decoder's best estimate has to go there.
    if (picture != nullptr) picture->pts = picture->best_effort_timestamp;
    const int ret = av_buffersrc_add_frame(source_, picture);
    if (ret < 0) {
        // On success the source takes over the reference and blanks the frame; on failure it
        // leaves the frame alone, so it is released here to keep push()'s promise.
        if (picture != nullptr) av_frame_unref(picture);
        *error = "cannot deinterlace: " + av::errorText(ret);
        return false;
    }
    return true;
}

Deinterlacer::Result Deinterlacer::pull(AVFrame* into, std::string* error) {
    // Drops the picture from the previous pull, so `into` is blank when the result is NeedMore or
    // End.
    av_frame_unref(into);
    const int ret = av_buffersink_get_frame(sink_, into);
    if (ret == AVERROR(EAGAIN)) return Result::NeedMore;
    if (ret == AVERROR_EOF) return Result::End;
    if (ret < 0) {
        *error = "cannot deinterlace: " + av::errorText(ret);
        return Result::Failed;
    }
    // bwdif counts in half the input's time base; the caller counts in the stream's.
    if (into->pts != AV_NOPTS_VALUE)
        into->pts = av_rescale_q(into->pts, av_buffersink_get_time_base(sink_), timeBase_);
    // DecodedSource::decodeOne() reads this field and not pts. With a sink base of 1/180000 and a
    // stream base of 1/90000, a pts of 7200 arrives here as 3600.
    into->best_effort_timestamp = into->pts;
    return Result::Picture;
}

}  // namespace orvane::frames
