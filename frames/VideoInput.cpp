// Opening, seeking and decoding a video input.
#include "frames/VideoInput.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace orvane::frames {

namespace av {

// Opens an input with libavformat, picks one video stream and hands out its pictures, deinterlaced
// where needed. open() does all probing and returns a ready object or a reason; after that next()
// drives everything. It pulls from the deinterlacer if there is one, otherwise takes pictures from
// decode(), which feeds packets to the decoder until a picture or the end comes out. Timestamps
// stay in the stream's time base inside, and the seek and duration calls convert to microseconds.
// decode() also tracks where the pictures end, which endsEarly() compares with the declared
// duration to tell a clean end from a cut file.
std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace av

std::string displayName(const InputSource& source) {
    return source.location == "-" ? std::string("standard input") : source.location;
}

// The field's name depends on the libavutil version. Zero and negative values both come back as 0,
// so callers need to test only for a positive duration.
std::int64_t frameDuration(const AVFrame& frame) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
    return frame.duration > 0 ? frame.duration : 0;
#else
    return frame.pkt_duration > 0 ? frame.pkt_duration : 0;
#endif
}

// The half-built object owns what has been opened so far, so each early return after that releases
// it.
std::unique_ptr<VideoInput> VideoInput::open(const InputSource& source, std::string* error) {
    std::unique_ptr<VideoInput> input(new VideoInput());
    const AVInputFormat* format = nullptr;
    if (!source.format.empty()) {
        format = av_find_input_format(source.format.c_str());
        if (format == nullptr) {
            *error = "no input format or device named \"" + source.format + "\"";
            return nullptr;
        }
    }
    AVDictionary* options = nullptr;
    for (const auto& [key, value] : source.options)
        av_dict_set(&options, key.c_str(), value.c_str(), 0);
    AVFormatContext* raw = nullptr;
    const std::string url = source.location == "-" ? "pipe:0" : source.location;
    int ret = avformat_open_input(&raw, url.c_str(), format, &options);
    // avformat_open_input leaves the options it did not recognise in the dictionary. The key is
    // copied because the entry dies with the dictionary, freed here on success and failure alike.
    AVDictionaryEntry* unused = av_dict_get(options, "", nullptr, AV_DICT_IGNORE_SUFFIX);
    const std::string unusedKey = unused != nullptr ? unused->key : "";
    av_dict_free(&options);
    // libavformat has already freed the context when opening fails, so `raw` is handed to the
    // owner only after this check.
    if (ret < 0) {
        *error = "cannot open: " + av::errorText(ret);
        return nullptr;
    }
    input->format_.reset(raw);
    if (!unusedKey.empty()) {
        *error = "the input format takes no option \"" + unusedKey + "\"";
        return nullptr;
    }
    if ((ret = avformat_find_stream_info(raw, nullptr)) < 0) {
        *error = "cannot read: " + av::errorText(ret);
        return nullptr;
    }
    const AVCodec* decoder = nullptr;
    ret = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (ret == AVERROR_STREAM_NOT_FOUND) {
        *error = "no video stream";
        return nullptr;
    }
    if (ret < 0) {
        // A video stream without a decoder: name its codec.
        for (unsigned i = 0; i < raw->nb_streams; ++i) {
            if (raw->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
                *error = std::string("no decoder for its video (") +
                         avcodec_get_name(raw->streams[i]->codecpar->codec_id) + ")";
                return nullptr;
            }
        }
        *error = "no video stream: " + av::errorText(ret);
        return nullptr;
    }
    input->stream_ = raw->streams[ret];
    // Other field orders, unknown included, leave the flag unset; next() can still start
    // deinterlacing when a picture itself is flagged.
    switch (input->stream_->codecpar->field_order) {
        case AV_FIELD_TT:
        case AV_FIELD_BB:
        case AV_FIELD_TB:
        case AV_FIELD_BT:
            input->interlacedStream_ = true;
            break;
        default:
            break;
    }
    // Lets the demuxer drop the other streams' packets early. decode() still checks the stream
    // index of those that get through.
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
        if (raw->streams[i] != input->stream_) raw->streams[i]->discard = AVDISCARD_ALL;
    }
    const AVCodecParameters* par = input->stream_->codecpar;
    // A negative format means probing did not learn it, so it is not refused here; decode() checks
    // every picture's actual format.
    if (par->format >= 0 && !sws_isSupportedInput(AVPixelFormat(par->format))) {
        const char* name = av_get_pix_fmt_name(AVPixelFormat(par->format));
        *error = std::string("unsupported pixel format ") + (name != nullptr ? name : "?");
        return nullptr;
    }

    input->codec_.reset(avcodec_alloc_context3(decoder));
    input->packet_.reset(av_packet_alloc());
    if (!input->codec_ || !input->packet_) {
        *error = av::errorText(AVERROR(ENOMEM));
        return nullptr;
    }
    ret = avcodec_parameters_to_context(input->codec_.get(), par);
    if (ret >= 0) {
        // Set before avcodec_open2: the decoder reads its thread count on opening, and needs the
        // packets' time base to interpret their timestamps.
        input->codec_->pkt_timebase = input->stream_->time_base;
        input->codec_->thread_count = av::kThreads;
        ret = avcodec_open2(input->codec_.get(), decoder, nullptr);
    }
    if (ret < 0) {
        *error = std::string("cannot decode its video (") + avcodec_get_name(par->codec_id) +
                 "): " + av::errorText(ret);
        return nullptr;
    }
    return input;
}

std::optional<std::int64_t> VideoInput::startTime() const {
    if (stream_->start_time != AV_NOPTS_VALUE) return stream_->start_time;
    // The container's start is in microseconds, hence the conversion.
    if (format_->start_time != AV_NOPTS_VALUE)
        return av_rescale_q(format_->start_time, av::kMicroseconds, stream_->time_base);
    return std::nullopt;
}

std::int64_t VideoInput::nominalFrameDuration() const {
    AVRational rate = stream_->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = stream_->r_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) return 0;
    // The inverse of the rate is one picture's length in seconds: at 25 pictures a second in a
    // 1/90000 time base this gives 3600.
    return av_rescale_q(1, av_inv_q(rate), stream_->time_base);
}

bool VideoInput::seek(std::int64_t microseconds) {
    std::int64_t target = std::max<std::int64_t>(0, microseconds);
    // Callers count from the input's start, but libavformat seeks by its own timestamps: 2 s into
    // an input that starts at 1.4 s is 3400000.
    if (format_->start_time != AV_NOPTS_VALUE) target += format_->start_time;
    // Stream -1 makes the times microseconds. The target is also the upper bound, so the seek does
    // not land after it. On failure the decoder and deinterlacer are left as they were.
    if (avformat_seek_file(format_.get(), -1, INT64_MIN, target, target, 0) < 0) return false;
    // Pictures from the old position must not leak out after the jump. Flushing also takes the
    // decoder out of draining, so draining_ and the read error are cleared along with it.
    avcodec_flush_buffers(codec_.get());
    deinterlacer_.reset();
    draining_ = false;
    readError_ = 0;
    return true;
}

Orientation VideoInput::orientation() const {
    const std::uint8_t* matrix = nullptr;
#if LIBAVFORMAT_VERSION_MAJOR >= 61
    const AVPacketSideData* side =
        av_packet_side_data_get(stream_->codecpar->coded_side_data,
                                stream_->codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
    // A display matrix is nine 32-bit integers; anything shorter is treated as absent.
    if (side != nullptr && side->size >= 9 * sizeof(std::int32_t)) matrix = side->data;
#else
    std::size_t size = 0;
    matrix = av_stream_get_side_data(stream_, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (size < 9 * sizeof(std::int32_t)) matrix = nullptr;
#endif
    if (matrix == nullptr) return {};
    // The matrix turns the picture anticlockwise by the angle it gives, for display.
    const double angle = av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix));
    // libavutil gives NaN for a matrix with no usable rotation, and rounding that to an integer
    // would be meaningless.
    if (std::isnan(angle)) return {};
    // Negated because quarterTurns runs clockwise: an angle of -90 gives 1, while 90 gives -1,
    // which canonical() makes 3. Other angles go to the nearest quarter turn.
    return canonical({int(std::lround(-angle / 90.0)), false, false});
}

std::int64_t VideoInput::declaredDuration() const {
    std::int64_t declared = stream_->duration;
    if ((declared == AV_NOPTS_VALUE || declared <= 0) && format_->nb_streams == 1 &&
        format_->duration > 0) {
        // Matroska and others give the whole file's duration only; with one stream it is the
        // video's.
        declared = av_rescale_q(format_->duration, av::kMicroseconds, stream_->time_base);
    }
    return declared == AV_NOPTS_VALUE || declared <= 0 ? 0 : declared;
}

std::optional<std::int64_t> VideoInput::durationMicroseconds() const {
    std::int64_t declared = declaredDuration();
    if (declared > 0) return av_rescale_q(declared, stream_->time_base, av::kMicroseconds);
    // With several streams this may be the length of a longer audio track, so endsEarly() does not
    // judge by it.
    if (format_->duration > 0) return format_->duration;
    return std::nullopt;
}

std::optional<std::int64_t> VideoInput::picturesEndMicroseconds() const {
    if (!picturesEnd_) return std::nullopt;
    // picturesEnd_ is a stream timestamp, so the start is taken off before converting.
    return av_rescale_q(*picturesEnd_ - startTime().value_or(0), stream_->time_base,
                        av::kMicroseconds);
}

bool VideoInput::endsEarly() {
    // A container that says how long its video is (an index, a header) and pictures that stop
    // well before that: the file was cut short or lost data on the way.
    const std::int64_t declared = declaredDuration();
    if (declared <= 0 || !picturesEnd_) return false;
    const std::int64_t start = startTime().value_or(0);
    const std::int64_t declaredEnd = start + declared;
    // The larger of two pictures and 100 ms. In a 1/90000 base, 25 pictures a second gives
    // max(7200, 9000) = 9000; 10 a second gives 18000.
    const std::int64_t slack = std::max(
        2 * nominalFrameDuration(), av_rescale_q(100'000, av::kMicroseconds, stream_->time_base));
    if (*picturesEnd_ >= declaredEnd - slack) return false;
    char text[96];
    std::snprintf(text, sizeof text, "its video breaks off at %.2f s of %.2f s",
                  double(*picturesEnd_ - start) * av_q2d(stream_->time_base),
                  double(declared) * av_q2d(stream_->time_base));
    error_ = std::string(text) + " (cut short or damaged)";
    return true;
}

// Each round first asks the deinterlacer for a finished picture and decodes another only when it
// needs more, so one decoded picture may yield several results or none.
VideoInput::Result VideoInput::next(AVFrame* into) {
    for (;;) {
        if (deinterlacer_) {
            switch (deinterlacer_->pull(into, &error_)) {
                case Deinterlacer::Result::Picture:
                    return Result::Picture;
                case Deinterlacer::Result::Failed:
                    return Result::Failed;
                case Deinterlacer::Result::End:
                    deinterlacer_.reset();
                    // The decoder's own ending, held back while the filter emptied, is reported
                    // now.
                    return endAfterDeinterlacer_;
                case Deinterlacer::Result::NeedMore:
                    break;
            }
        }
        const Result decoded = decode(into);
        if (decoded != Result::Picture) {
            if (!deinterlacer_ || deinterlacerFlushed_) return decoded;
            // The decoder is done: what the filter still holds comes out first.
            endAfterDeinterlacer_ = decoded;
            deinterlacerFlushed_ = true;
            // push() may write to error_, so the decoder's reason is kept aside and put back for
            // the Failed that follows later.
            const std::string why = error_;
            if (!deinterlacer_->push(nullptr, &error_)) return Result::Failed;
            error_ = why;
            continue;
        }
        // Once a deinterlacer exists, later pictures go through it even when they are not flagged
        // themselves, which keeps them in order behind those it still holds.
        if (!deinterlacer_ && (cannotDeinterlace_ || !(interlacedStream_ || isInterlaced(*into))))
            return Result::Picture;
        if (deinterlacer_ && !deinterlacer_->fits(*into)) {
            // Another size or format mid-stream: a graph of its own (the old one's last
            // picture is lost).
            deinterlacer_.reset();
        }
        if (!deinterlacer_) {
            std::string why;
            deinterlacer_ = Deinterlacer::create(*into, stream_->time_base, &why);
            deinterlacerFlushed_ = false;
            if (!deinterlacer_) {
                av_log(nullptr, AV_LOG_WARNING, "%s; showing the pictures as they are\n",
                       why.c_str());
                // Stays set, so a graph that cannot be built is not tried, or warned about, again
                // for each picture. `into` still holds the decoded picture and goes out unchanged.
                cannotDeinterlace_ = true;
                return Result::Picture;
            }
        }
        if (!deinterlacer_->push(into, &error_)) return Result::Failed;
    }
}

VideoInput::Result VideoInput::decode(AVFrame* into) {
    av_frame_unref(into);
    for (;;) {
        int ret = avcodec_receive_frame(codec_.get(), into);
        if (ret == 0) {
            ++pictures_;
            if (into->best_effort_timestamp != AV_NOPTS_VALUE) {
                const std::int64_t duration = frameDuration(*into);
                const std::int64_t end = into->best_effort_timestamp +
                                         (duration > 0 ? duration : nominalFrameDuration());
                // Keeps the maximum, so a picture with an earlier timestamp cannot pull the end
                // back. Pictures without a timestamp do not move it.
                if (!picturesEnd_ || end > *picturesEnd_) picturesEnd_ = end;
            }
            if (!sws_isSupportedInput(AVPixelFormat(into->format))) {
                const char* name = av_get_pix_fmt_name(AVPixelFormat(into->format));
                error_ = std::string("unsupported pixel format ") + (name != nullptr ? name : "?");
                return Result::Failed;
            }
            return Result::Picture;
        }
        // While draining there is no more input to give, so EAGAIN has to count as the end;
        // otherwise the loop would go on reading a finished input.
        if (ret == AVERROR_EOF || (ret == AVERROR(EAGAIN) && draining_)) {
            // A read error is reported here, after the decoder has emptied, so the pictures
            // received before the break are still delivered.
            if (readError_ != 0) {
                error_ = "the input breaks off after " + std::to_string(pictures_) +
                         " pictures (cut short or damaged): " + av::errorText(readError_);
                return Result::Failed;
            }
            // Decode errors matter only if no picture ever came out; after one success, bad
            // packets just count as skipped.
            if (pictures_ == 0 && decodeError_ != 0) {
                error_ = "cannot decode its video: " + av::errorText(decodeError_);
                return Result::Failed;
            }
            return endsEarly() ? Result::Failed : Result::End;
        }
        if (ret != AVERROR(EAGAIN)) {
            // A picture that did not decode (threaded decoders report a bad packet here): skip it.
            decodeError_ = ret;
            continue;
        }
        // The decoder wants more input.
        ret = av_read_frame(format_.get(), packet_.get());
        if (ret < 0) {
            if (ret != AVERROR_EOF) readError_ = ret;
            draining_ = true;
            // A null packet starts draining: the decoder then gives up the pictures it was holding
            // for reordering or threading.
            avcodec_send_packet(codec_.get(), nullptr);
            continue;
        }
        if (packet_->stream_index == stream_->index) {
            ret = avcodec_send_packet(codec_.get(), packet_.get());
            // Remembered, not returned: one bad packet does not stop the stream.
            if (ret < 0 && ret != AVERROR(EAGAIN)) decodeError_ = ret;
        }
        // Packets of other streams need releasing too, as av_read_frame hands over a new reference
        // each time.
        av_packet_unref(packet_.get());
    }
}

}  // namespace orvane::frames
