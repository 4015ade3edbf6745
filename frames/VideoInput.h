// One video input opened with libavformat and decoded with libavcodec: a file, a URL, standard
// input or a capture device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frames/Deinterlacer.h"
#include "frames/LibAv.h"
#include "frames/Placement.h"

namespace orvane::frames {

struct InputSource {
    std::string location = {};  // a path or URL; "-" is standard input
    std::string format = {};    // libavformat's name of the input format or device; empty: probe
    std::vector<std::pair<std::string, std::string>> options = {};  // for the input format
};

// The name an input goes by in messages.
std::string displayName(const InputSource& source);

// The best video stream of an input, decoded picture by picture in presentation order. Other
// streams are not read. Used by one thread; owns every libav object it opens.
class VideoInput {
  public:
    // Opens and probes the input and its video decoder. On failure returns nothing and sets `error`
    // to the reason, without the input's name ("cannot open: No such file or directory", "no video
    // stream", ...).
    static std::unique_ptr<VideoInput> open(const InputSource& source, std::string* error);

    enum class Result {
        Picture,  // `into` holds the next picture
        End,      // the input ended cleanly
        Failed,   // the input broke off or could not be decoded; error() says why
    };
    // Decodes the next picture into `into` (unreferenced first). Packets that fail to decode are
    // skipped; a read error ends the input (pictures still in the decoder come out first) and
    // then gives Failed, as does an end well before the duration the container declares. Where
    // the stream says it is interlaced (its field order, or a picture's flag), pictures come out
    // deinterlaced; progressive streams never go through a filter.
    Result next(AVFrame* into);
    const std::string& error() const { return error_; }

    // Moves the input to `microseconds` from its start (the key picture at or before it; the
    // caller skips the pictures before the point). False when it cannot seek (a pipe, a device):
    // the caller then skips pictures before that point itself.
    bool seek(std::int64_t microseconds);

    // The turn that shows its pictures upright (its display matrix; none when it has none).
    Orientation orientation() const;
    // How long it declares its video to last (its stream's, else the container's), and where the
    // latest picture decoded so far ends; both from its start.
    std::optional<std::int64_t> durationMicroseconds() const;
    std::optional<std::int64_t> picturesEndMicroseconds() const;

    // The stream's time base and its start in that base (the stream's, else the input's; none
    // when neither says), and the duration of one picture in it when frames carry none (from the
    // stream's frame rate, or 0 when unknown).
    AVRational timeBase() const { return stream_->time_base; }
    std::optional<std::int64_t> startTime() const;
    std::int64_t nominalFrameDuration() const;

    std::uint64_t pictures() const { return pictures_; }

  private:
    VideoInput() = default;
    Result decode(AVFrame* into);
    bool endsEarly();                       // sets error_
    std::int64_t declaredDuration() const;  // in the time base; 0 when unknown

    av::Format format_;
    av::Codec codec_;
    av::Packet packet_;
    AVStream* stream_ = nullptr;
    bool draining_ = false;
    int readError_ = 0;    // the read error that ended the input
    int decodeError_ = 0;  // the last packet that did not decode
    std::uint64_t pictures_ = 0;
    std::optional<std::int64_t> picturesEnd_;  // the latest end of a picture, in the time base
    bool interlacedStream_ = false;
    bool cannotDeinterlace_ = false;  // its graph would not build: pictures go as decoded
    std::unique_ptr<Deinterlacer> deinterlacer_;
    bool deinterlacerFlushed_ = false;
    Result endAfterDeinterlacer_ = Result::End;
    std::string error_;
};

// The duration an AVFrame says it lasts, in its stream's time base (0 when unknown).
std::int64_t frameDuration(const AVFrame& frame);

}  // namespace orvane::frames
