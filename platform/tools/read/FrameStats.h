// Statistics of the frames a reader received: rate, arrival intervals, tick lateness and latency.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace hostos::tools {

// Nearest-rank statistics of a set of nanosecond values (0 when the set is empty).
struct Distribution {
    std::size_t count = 0;
    std::int64_t median = 0;
    std::int64_t p99 = 0;
    std::int64_t max = 0;
};
Distribution distributionOf(std::vector<std::int64_t> values);

struct FrameSummary {
    std::uint64_t periodNS = 0;
    std::size_t frames = 0;
    double seconds = 0;     // first to last arrival
    double fps = 0;         // (frames - 1) / seconds; 0 below two frames
    Distribution interval;  // between consecutive arrivals
    // A frame's presentation time minus its ideal tick: first frame's presentation time plus a
    // whole number of periods (the nearest). Negative when it came earlier than the schedule that
    // the first frame set, which happens when the first frame itself was late.
    Distribution tickLateness;
    // Ideal ticks with no frame between two received frames (a reader that fell behind, or a
    // clock that skipped).
    std::uint64_t missedTicks = 0;
    // Arrival on the reader's host clock minus the sample's presentation time stamp.
    Distribution latency;
};

// Collects one record per received frame. Owned by one thread.
class FrameStats {
  public:
    // periodNS: the stream's frame duration (33,333,333 ns for 30 Hz); must be > 0.
    explicit FrameStats(std::uint64_t periodNS);

    // Both times on the host clock, in nanoseconds.
    void add(std::int64_t presentationNS, std::int64_t arrivalNS);
    std::size_t frames() const { return presentation_.size(); }

    FrameSummary summarize() const;

  private:
    std::uint64_t periodNS_;
    std::vector<std::int64_t> presentation_;
    std::vector<std::int64_t> arrival_;
};

// {"frames", "seconds", "fps", "periodMs", "intervalMs": {median,p99,max}, "tickLatenessMs": ...,
//  "missedTicks", "latencyMs": ...}, times in milliseconds.
nlohmann::json toJson(const FrameSummary& summary);
// A few human-readable lines.
std::string toText(const FrameSummary& summary);

}  // namespace hostos::tools
