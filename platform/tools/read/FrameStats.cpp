// Frame statistics: nearest-rank percentiles over the recorded arrivals and presentation times.
#include "tools/read/FrameStats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace hostos::tools {

// Turns pairs of presentation and arrival times into rate, regularity and latency figures, and
// renders them as JSON or text. add fills two parallel vectors; summarize walks them in the order
// of the add calls and builds three lists, which distributionOf sorts and reduces. A percentile is
// the element at rank ceil(p * n), counted from 1: of ten values the median is the 5th and the p99
// the 10th. Distributions stay in nanoseconds until the output functions round them.
Distribution distributionOf(std::vector<std::int64_t> values) {
    Distribution d;
    d.count = values.size();
    if (values.empty()) return d;
    std::sort(values.begin(), values.end());
    const auto rank = [&](double p) {
        const auto k = std::size_t(std::ceil(p * double(values.size())));
        return values[std::clamp<std::size_t>(k, 1, values.size()) - 1];
    };
    d.median = rank(0.5);
    d.p99 = rank(0.99);
    d.max = values.back();
    return d;
}

FrameStats::FrameStats(std::uint64_t periodNS) : periodNS_(periodNS) {}

void FrameStats::add(std::int64_t presentationNS, std::int64_t arrivalNS) {
    // Both vectors grow together, so one index means the same frame in each.
    presentation_.push_back(presentationNS);
    arrival_.push_back(arrivalNS);
}

FrameSummary FrameStats::summarize() const {
    FrameSummary s;
    s.periodNS = periodNS_;
    s.frames = presentation_.size();
    if (s.frames == 0) return s;
    // Signed, because an unsigned period would turn a negative difference into a huge number in
    // the arithmetic below.
    const auto period = std::int64_t(periodNS_);
    std::vector<std::int64_t> intervals, lateness, latency;
    std::int64_t previousTick = 0;
    for (std::size_t i = 0; i < s.frames; ++i) {
        const std::int64_t sinceFirst = presentation_[i] - presentation_[0];
        // The nearest whole tick, rounding half away from zero.
        const std::int64_t tick = sinceFirst >= 0 ? (sinceFirst + period / 2) / period
                                                  : -((-sinceFirst + period / 2) / period);
        // With a period of 100, frames presented at 0, 98 and 305 after the first fall on ticks 0,
        // 1 and 3 and are late by 0, -2 and 5.
        lateness.push_back(sinceFirst - tick * period);
        if (i > 0) {
            intervals.push_back(arrival_[i] - arrival_[i - 1]);
            // Going from tick 1 to tick 3 counts one missed. A repeated or earlier tick adds
            // nothing, and the test keeps a negative difference out of the unsigned cast.
            if (tick > previousTick + 1) s.missedTicks += std::uint64_t(tick - previousTick - 1);
        }
        previousTick = tick;
        latency.push_back(arrival_[i] - presentation_[i]);
    }
    // There is one interval fewer than frames, so a single frame leaves this distribution at zero.
    s.interval = distributionOf(std::move(intervals));
    s.tickLateness = distributionOf(std::move(lateness));
    s.latency = distributionOf(std::move(latency));
    s.seconds = double(arrival_.back() - arrival_.front()) / 1e9;
    // The span covers one interval fewer than frames: 31 frames in one second are 30 fps. Arrivals
    // that all coincide would divide by zero, so fps then keeps its 0.
    if (s.frames >= 2 && s.seconds > 0) s.fps = double(s.frames - 1) / s.seconds;
    return s;
}

namespace {

double ms(std::int64_t ns) {
    // Rounds to whole microseconds first, which leaves three decimals: 33,333,333 ns becomes
    // 33.333 ms.
    return std::round(double(ns) / 1e3) / 1e3;
}

nlohmann::json msJson(const Distribution& d) {
    return {{"median", ms(d.median)}, {"p99", ms(d.p99)}, {"max", ms(d.max)}};
}

}  // namespace

nlohmann::json toJson(const FrameSummary& s) {
    return {{"frames", s.frames},
            {"seconds", std::round(s.seconds * 1e3) / 1e3},
            {"fps", std::round(s.fps * 1e3) / 1e3},
            {"periodMs", ms(std::int64_t(s.periodNS))},
            {"intervalMs", msJson(s.interval)},
            {"tickLatenessMs", msJson(s.tickLateness)},
            {"missedTicks", s.missedTicks},
            {"latencyMs", msJson(s.latency)}};
}

std::string toText(const FrameSummary& s) {
    char text[512];
    const auto line = [](const char* name, const Distribution& d) {
        char l[128];
        std::snprintf(l, sizeof l, "  %-14s median %.3f ms, p99 %.3f ms, max %.3f ms\n", name,
                      ms(d.median), ms(d.p99), ms(d.max));
        return std::string(l);
    };
    std::snprintf(text, sizeof text,
                  "frames: %zu in %.3f s, %.3f fps (period %.3f ms), %llu missed ticks\n", s.frames,
                  s.seconds, s.fps, ms(std::int64_t(s.periodNS)),
                  static_cast<unsigned long long>(s.missedTicks));
    return text + line("interval", s.interval) + line("tick lateness", s.tickLateness) +
           line("latency", s.latency);
}

}  // namespace hostos::tools
