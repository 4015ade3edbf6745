// Times, percentiles, CPU per frame and the summary of the pipeline benchmark.
#include "Figures.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "hostos/media.h"
#include "testsupport/CpuTime.h"

namespace pipeline {

// Supplies the arithmetic and the output that the measurements share. Differences of scheduler CPU
// time become microseconds per frame, and lists of samples become percentiles. row() prints a
// result at once and appends it to gRows, which printSummary() replays in the same order at the
// end. gRows has no lock, so rows must come from one thread at a time.
std::int64_t hostNowNS() {
    return cm::timeConvertScale(cm::clockGetTime(cm::clockGetHostTimeClock()), 1'000'000'000,
                                cm::kTimeRoundingMethod_RoundHalfAwayFromZero)
        .value;
}

double ms(double ns) {
    return ns / 1e6;
}

void sleepSeconds(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// Takes its own copy because it sorts; an empty input gives zeros and a count of 0.
Percentiles percentiles(std::vector<double> v) {
    Percentiles p;
    p.count = v.size();
    if (v.empty()) return p;
    std::sort(v.begin(), v.end());
    // Nearest rank, without interpolation: for 150 samples p99 is ceil(148.5) = 149, index 148.
    // The clamp keeps the index inside the vector.
    const auto rank = [&](double q) {
        return v[std::clamp<std::size_t>(std::size_t(std::ceil(q * double(v.size()))), 1,
                                         v.size()) -
                 1];
    };
    p.median = rank(0.5);
    p.p99 = rank(0.99);
    p.max = v.back();
    return p;
}

std::int64_t cpuNs(const std::vector<pid_t>& pids) {
    std::int64_t total = 0;
    for (pid_t pid : pids) total += testsupport::onCpuNanoseconds(pid);
    return total;
}

namespace {

struct Row {
    std::string figure, ours, reference;
    double ratio = NAN;
};
std::vector<Row> gRows;  // the summary, in the order printed

}  // namespace

// The format must take exactly one double; text beyond 63 characters is cut off.
std::string fmt(const char* f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

void row(std::string figure, std::string ours, std::string reference, double ratio) {
    std::printf("  => %s: %s | reference %s | ratio %.3f\n", figure.c_str(), ours.c_str(),
                reference.c_str(), ratio);
    std::fflush(stdout);
    // The strings are moved from here, so printing has to come first.
    gRows.push_back({std::move(figure), std::move(ours), std::move(reference), ratio});
}

void printSummary() {
    std::printf("\nsummary (figure | this run | reference in this run | ratio)\n");
    for (const Row& r : gRows) {
        std::printf("  %-52s | %-18s | %-44s | %s\n", r.figure.c_str(), r.ours.c_str(),
                    r.reference.c_str(), std::isnan(r.ratio) ? "-" : fmt("%.3f", r.ratio).c_str());
    }
}

// CPU per frame in microseconds of `pids` over a window of `seconds` at 30 frames per second.
double cpuPerFrameUs(const std::vector<pid_t>& pids, double seconds) {
    const std::int64_t before = cpuNs(pids);
    const auto t0 = std::chrono::steady_clock::now();
    sleepSeconds(seconds);
    // Uses the time that really passed, since a sleep can overrun. 36 ms of CPU over 6 s, or 180
    // frames, gives 200 us.
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return double(cpuNs(pids) - before) / 1e3 / (elapsed * 30);
}

}  // namespace pipeline
