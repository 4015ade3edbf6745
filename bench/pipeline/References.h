// The references the pipeline benchmark measures its figures against in the same run: a bare
// timerfd on absolute deadlines, and where the tools are installed a GStreamer shmsink/shmsrc pair
// and a PipeWire pipewiresink/pipewiresrc pair moving the same frames.
#pragma once

#include <optional>
#include <thread>
#include <vector>

#include "Figures.h"

namespace pipeline {

// A bare timerfd on absolute deadlines, 33.33 ms apart, on a thread of its own: the lateness of
// each expiry as its reader sees it.
class TimerfdProbe {
  public:
    void start(double seconds);
    // Waits for the probe's end; the lateness of its expiries.
    Percentiles finish();

  private:
    std::thread thread_;
    std::vector<double> lateness_;
};

struct Anchors {
    std::optional<double> shmTotal, shmTransport;  // us per frame
    std::optional<double> pwTotal, pwTransport, pwExtraConsumer;
};
// The pairs' CPU per frame, each over a window of `seconds`; none where a tool is missing.
Anchors measureAnchors(double seconds);

}  // namespace pipeline
