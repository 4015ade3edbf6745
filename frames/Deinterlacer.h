// Deinterlacing between the decoder and the fitter: libavfilter's bwdif, one picture out for
// each picture in, only pictures marked interlaced changed.
#pragma once

#include <memory>
#include <string>

#include "frames/LibAv.h"

struct AVFilterGraph;
struct AVFilterContext;

namespace orvane::frames {

// A filter graph for pictures of one size and format. Pictures come out one behind the pictures
// given (bwdif looks at the next one), with their timestamps and durations in the stream's time
// base as they went in. Used by the thread that decodes; owns its graph.
class Deinterlacer {
  public:
    // For pictures like `like`, whose timestamps count in `timeBase`. Nothing, with `error` set,
    // when libavfilter cannot build the graph (a picture too small for bwdif).
    static std::unique_ptr<Deinterlacer> create(const AVFrame& like, AVRational timeBase,
                                                std::string* error);
    ~Deinterlacer();

    // Whether `picture` has the size and format the graph was built for.
    bool fits(const AVFrame& picture) const;

    // Takes `picture` (it is left unreferenced); nullptr once the input ends, to have the last
    // picture out. False with `error` set when the graph refuses it.
    bool push(AVFrame* picture, std::string* error);

    enum class Result { Picture, NeedMore, End, Failed };
    // The next deinterlaced picture into `into`; NeedMore until enough went in.
    Result pull(AVFrame* into, std::string* error);

  private:
    Deinterlacer() = default;

    AVFilterGraph* graph_ = nullptr;
    AVFilterContext* source_ = nullptr;  // owned by graph_
    AVFilterContext* sink_ = nullptr;    // owned by graph_
    AVRational timeBase_{1, 1};
    int width_ = 0, height_ = 0, format_ = -1;
};

// Whether the decoder marked `picture` as interlaced.
bool isInterlaced(const AVFrame& picture);

}  // namespace orvane::frames
