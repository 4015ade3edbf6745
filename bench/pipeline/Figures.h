// The pipeline benchmark's figures: times, percentiles, CPU from the scheduler's account, and the
// rows of the summary, each figure beside a reference of the same run and the ratio to it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/Geometry.h"

namespace pipeline {

inline constexpr std::int64_t kPeriod = orvane::kFramePeriodNS;

// The host clock, nanoseconds.
std::int64_t hostNowNS();
double ms(double ns);
void sleepSeconds(double s);

struct Percentiles {
    double median = 0, p99 = 0, max = 0;
    std::size_t count = 0;
};
Percentiles percentiles(std::vector<double> v);

// CPU time of a set of processes, nanoseconds.
std::int64_t cpuNs(const std::vector<pid_t>& pids);
// CPU per frame in microseconds of `pids` over a window of `seconds` at 30 frames per second.
double cpuPerFrameUs(const std::vector<pid_t>& pids, double seconds);

// printf of one number.
std::string fmt(const char* f, double v);
// Prints a figure beside its reference and their ratio, and keeps it for the summary.
void row(std::string figure, std::string ours, std::string reference, double ratio);
void printSummary();

}  // namespace pipeline
