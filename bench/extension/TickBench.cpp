// bench_extension: the frame clock of vcamext as readers see it, on a private daemon.
//
//   1. Tick lateness: a reader logs >= 300 frames; each frame's presentation time (read in the
//      tick) and arrival at the reader are compared with the ideal 30 Hz grid, whose origin is
//      set by the least late frame (the readers do not know the timer's deadlines). In the same run
//      this program runs a platform timer of the same period and leeway on its own main queue and
//      measures that timer's lateness, the floor that the extension cannot beat.
//   2. CPU time of vcamext per tick with 1, 8 and 64 readers (and none, for the idle cost), next
//      to one cache-cold frame copy measured in the same run and as a ratio to it.
//
// Usage: bench_extension [--ticks N] [--cpu-seconds S]. Prints its figures; exits 1 when a step
// cannot run (no daemon, no camera, reader failure).
#include <hostos/cf.h>
#include <hostos/dispatch.h>
#include <hostos/media.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/FrameCopy.h"
#include "common/Geometry.h"
#include "common/Identifiers.h"
#include "testsupport/CpuTime.h"
#include "testsupport/Paths.h"
#include "testsupport/PrivateDaemon.h"
#include "testsupport/Process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::binPath;
using testsupport::Process;

constexpr std::int64_t kPeriod = orvane::kFramePeriodNS;

struct Figures {
    std::size_t count = 0;
    double median = 0, p99 = 0, max = 0;  // milliseconds
};

Figures figuresOf(std::vector<std::int64_t> ns) {
    Figures f;
    f.count = ns.size();
    if (ns.empty()) return f;
    std::sort(ns.begin(), ns.end());
    const auto rank = [&](double q) {
        const auto i = static_cast<std::size_t>(std::ceil(q * double(ns.size())));
        return ns[std::min(ns.size() - 1, i == 0 ? 0 : i - 1)];
    };
    f.median = double(rank(0.5)) / 1e6;
    f.p99 = double(rank(0.99)) / 1e6;
    f.max = double(ns.back()) / 1e6;
    return f;
}

void print(const char* what, const Figures& f) {
    std::printf("  %-34s n=%-5zu median %7.3f ms  p99 %7.3f ms  max %7.3f ms\n", what, f.count,
                f.median, f.p99, f.max);
}

std::int64_t hostNow() {
    const cm::Time t =
        cm::timeConvertScale(cm::clockGetTime(cm::clockGetHostTimeClock()), 1'000'000'000,
                             cm::kTimeRoundingMethod_RoundHalfAwayFromZero);
    return t.value;
}

// Lateness against a grid of period P whose origin is the earliest point that no sample precedes:
// origin = min(t_k - k P), so the least late sample has lateness 0.
std::vector<std::int64_t> latenessOnGrid(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& kt) {
    std::int64_t origin = INT64_MAX;
    for (const auto& [k, t] : kt) origin = std::min(origin, t - k * kPeriod);
    std::vector<std::int64_t> late;
    for (const auto& [k, t] : kt) late.push_back(t - (origin + k * kPeriod));
    return late;
}

// The platform's own timer, same period and leeway as the frame clock, on this process's main
// queue: the lateness of each handler against its absolute deadline.
struct TimerProbe {
    std::vector<std::int64_t> lateness;
    dispatch::Source source;
    std::int64_t start = 0;
    std::uint64_t ticks = 0;
    std::size_t wanted = 0;

    void run(std::size_t n) {
        wanted = n;
        source =
            dispatch::sourceCreate(dispatch::SOURCE_TYPE_TIMER, 0, 0, dispatch::getMainQueue());
        start = hostNow() + kPeriod;
        dispatch::sourceSetTimer(source, static_cast<dispatch::Time>(start), kPeriod, 1'000'000);
        dispatch::sourceSetEventHandler(source, [this] {
            const std::int64_t now = hostNow();
            lateness.push_back(now - (start + std::int64_t(ticks) * kPeriod));
            ++ticks;
            if (lateness.size() >= wanted) {
                dispatch::sourceCancel(source);
                cf::runLoopStop();
            }
        });
        dispatch::resume(source);
        cf::runLoopRun();
    }
};

std::vector<nlohmann::json> jsonLines(const std::string& path) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) lines.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return lines;
}

bool waitForCamera(const testsupport::PrivateDaemon& daemon) {
    return testsupport::waitUntil(
        [&] {
            Process list(binPath("hostos-cameras"), {"--json"}, daemon.env());
            const auto status = list.waitFor(10s);
            return status && status->exitedWith(0) &&
                   list.stdoutText().find(std::string(orvane::CameraIdentifier)) !=
                       std::string::npos;
        },
        10s);
}

std::unique_ptr<Process> reader(const testsupport::PrivateDaemon& daemon,
                                std::vector<std::string> extra) {
    std::vector<std::string> args{"--uid", std::string(orvane::CameraIdentifier), "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Process>(binPath("hostos-read"), args, daemon.env());
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t ticks = 330;
    double cpuSeconds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--ticks") == 0) ticks = std::stoul(argv[i + 1]);
        if (std::strcmp(argv[i], "--cpu-seconds") == 0) cpuSeconds = std::stod(argv[i + 1]);
    }

    testsupport::PrivateDaemon daemon;
    Process extension(binPath("vcamext"), {}, daemon.env());
    if (!waitForCamera(daemon)) {
        std::fprintf(stderr, "bench_extension: the camera never appeared\n%s",
                     daemon.log().c_str());
        return 1;
    }

    // ---- 1. Tick lateness, with the platform timer measured alongside ----
    const std::string log = daemon.runtimeDir() + "/ticks.jsonl";
    auto tickReader = reader(daemon, {"--frames", std::to_string(ticks), "--log", log});
    TimerProbe probe;
    probe.run(ticks);
    const auto status = tickReader->waitFor(60s);
    if (!status || !status->exitedWith(0)) {
        std::fprintf(stderr, "bench_extension: reader failed\n%s",
                     tickReader->stderrText().c_str());
        return 1;
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> pts, arrival;
    std::int64_t pts0 = 0;
    bool first = true;
    for (const auto& frame : jsonLines(log)) {
        if (!frame.is_object()) continue;
        const std::int64_t p = frame["pts"].get<std::int64_t>();
        if (first) {
            pts0 = p;
            first = false;
        }
        // The tick a frame belongs to: its presentation time rounded onto the grid.
        const std::int64_t k = (p - pts0 + kPeriod / 2) / kPeriod;
        pts.emplace_back(k, p);
        arrival.emplace_back(k, frame["arrival"].get<std::int64_t>());
    }
    std::printf("tick lateness (%zu ticks, period %.6f ms)\n", pts.size(), double(kPeriod) / 1e6);
    // The probe knows its deadlines; on the same grid rule as the readers' figures it also shows
    // how much of its lateness is a constant offset.
    std::vector<std::pair<std::int64_t, std::int64_t>> probeOnGrid;
    for (std::size_t k = 0; k < probe.lateness.size(); ++k) {
        probeOnGrid.emplace_back(std::int64_t(k), probe.lateness[k] + std::int64_t(k) * kPeriod);
    }
    print("platform timer, against deadlines", figuresOf(probe.lateness));
    print("platform timer, on the grid", figuresOf(latenessOnGrid(probeOnGrid)));
    print("vcamext tick (presentation time)", figuresOf(latenessOnGrid(pts)));
    print("arrival at the reader", figuresOf(latenessOnGrid(arrival)));

    // ---- 2. CPU time of vcamext per tick ----
    const double cold = bench::coldFrameCopyMicroseconds();
    std::printf(
        "vcamext CPU time per tick (%.1f s windows), reference one cold frame copy %.1f us\n",
        cpuSeconds, cold);
    const auto window = std::chrono::milliseconds(static_cast<long long>(cpuSeconds * 1000));
    const double windowTicks = cpuSeconds * 1e9 / double(kPeriod);
    for (const int readers : {0, 1, 8, 64}) {
        std::vector<std::unique_ptr<Process>> group;
        const std::string readyLog = daemon.runtimeDir() + "/cpu-" + std::to_string(readers);
        for (int r = 0; r < readers; ++r) {
            group.push_back(reader(daemon, {"--seconds", "600", "--log",
                                            readyLog + "-" + std::to_string(r) + ".jsonl"}));
        }
        // Every reader is receiving before the window opens.
        for (int r = 0; r < readers; ++r) {
            const std::string path = readyLog + "-" + std::to_string(r) + ".jsonl";
            if (!testsupport::waitUntil([&] { return !jsonLines(path).empty(); }, 20s)) {
                std::fprintf(stderr, "bench_extension: reader %d of %d never received\n", r,
                             readers);
                return 1;
            }
        }
        const std::int64_t before = testsupport::onCpuNanoseconds(extension.pid());
        std::this_thread::sleep_for(window);  // the measuring window
        const std::int64_t used = testsupport::onCpuNanoseconds(extension.pid()) - before;
        const double perTick = double(used) / 1e3 / windowTicks;
        std::printf("  %2d readers: %8.1f us per tick, %6.3f cold copies (%.3f%% of one core)\n",
                    readers, perTick, perTick / cold, 100.0 * double(used) / (cpuSeconds * 1e9));
        for (auto& p : group) p->kill(SIGTERM);
        for (auto& p : group) p->waitFor(10s);
    }
    extension.kill(SIGTERM);
    extension.waitFor(5s);
    return 0;
}
