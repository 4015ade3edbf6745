// Test support: the CPU time a process has used so far, for benchmarks that divide it by the work
// done between two readings.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace testsupport {

// User and system CPU time in seconds, of every thread of the process.
struct CpuTime {
    double user = 0, system = 0;
    double total() const { return user + system; }
};

// The process's CPU time from /proc/<pid>/stat (clock-tick resolution); zero once it has gone.
inline CpuTime cpuTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The command name in parentheses may hold spaces; the fields that follow it are plain.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    const double tick = double(::sysconf(_SC_CLK_TCK));
    return {double(utime) / tick, double(stime) / tick};
}

// The process's time on a CPU in nanoseconds: the scheduler's own account, summed over its threads
// (nanosecond resolution); the clock-tick figure of cpuTime where schedstat is missing.
inline std::int64_t onCpuNanoseconds(pid_t pid) {
    std::int64_t total = 0;
    bool any = false;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(entry.path() / "schedstat");
        std::int64_t onCpu = 0;
        if (in >> onCpu) {
            total += onCpu;
            any = true;
        }
    }
    return any ? total : std::int64_t(cpuTime(pid).total() * 1e9);
}

}  // namespace testsupport
