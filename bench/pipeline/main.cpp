// bench_pipeline: the whole road of a frame on a private daemon with the real vcamext, feedbridge
// and hostos-read, 1280 x 720 BGRA at 30 fps, each figure printed next to a reference measured in
// the same run and as a ratio to it:
//
//   references   one cache-cold frame copy (common/FrameCopy.h: source and destination half a
//                ring of 64 frames apart, neither in cache), one warm copy,
//                a bare 33.33 ms timerfd on absolute deadlines; where the tools are installed, a
//                GStreamer shmsink/shmsrc pair and a PipeWire pipewiresink/pipewiresrc pair in a
//                private headless session moving the same frames (CPU per frame from /proc)
//   delayed      lateness of delayed tasks on the main queue (dispatch::after one period ahead),
//                against the bare timerfd
//   rate         feedbridge fed as fast as it reads: acknowledged frames per second, against 30;
//                the sink stream's cycle beyond the period
//   latency      last byte written into feedbridge -> a reader has the picture
//   CPU          feedbridge + hostosd + vcamext + one hostos-read per frame, against a cold copy;
//                the transport's share (everything but the producer's one copy of the picture into
//                a buffer) against the pairs' (everything but their producer running alone)
//   readers      CPU per extra reader per frame (daemon + vcamext share + the reader process),
//                against one more pipewiresrc consumer; the daemon's CPU per frame with 64 readers
//   ticks        tick lateness at a reader (arrival against the ideal 30 Hz grid), p99, idle and
//                with 64 readers and a writer, against the bare timerfd; the worst tick in the
//                second after a writer connects
//   memory       proportional set size of every process over a stream with 8 readers, one of them
//                stopped (SIGSTOP), at the start and the end; the pixel surfaces each process
//                maps; frames written and not acknowledged, ticks the other readers missed
//
// CPU time is the scheduler's own account (/proc/<pid>/task/*/schedstat, nanoseconds).
//
//   bench_pipeline [--rate-seconds S] [--latency-frames N] [--cpu-seconds S] [--window-seconds S]
//                  [--memory-seconds S | --long] [--memory-readers N] [--no-anchors]
//   --long: the memory stream runs 10 minutes; --memory-readers: its readers (8; 2 to 64).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "Measures.h"
#include "common/FrameCopy.h"
#include "common/Geometry.h"
#include "common/Identifiers.h"
#include "testsupport/Paths.h"
#include "testsupport/PrivateDaemon.h"

using namespace std::chrono_literals;
using namespace pipeline;
using testsupport::binPath;

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--rate-seconds" && hasValue)
            settings.rateSeconds = std::atof(argv[++i]);
        else if (arg == "--latency-frames" && hasValue)
            settings.latencyFrames = std::atoi(argv[++i]);
        else if (arg == "--cpu-seconds" && hasValue)
            settings.cpuSeconds = std::atof(argv[++i]);
        else if (arg == "--window-seconds" && hasValue)
            settings.windowSeconds = std::max(1.0, std::atof(argv[++i]));
        else if (arg == "--memory-seconds" && hasValue)
            settings.memorySeconds = std::max(5.0, std::atof(argv[++i]));
        else if (arg == "--memory-readers" && hasValue)
            settings.memoryReaders = std::clamp(std::atoi(argv[++i]), 2, 64);
        else if (arg == "--long")
            settings.memorySeconds = 600;
        else if (arg == "--no-anchors")
            settings.anchors = false;
        else {
            std::fprintf(stderr,
                         "usage: bench_pipeline [--rate-seconds S] [--latency-frames N] "
                         "[--cpu-seconds S] [--window-seconds S] [--memory-seconds S | --long] "
                         "[--memory-readers N] "
                         "[--no-anchors]\n");
            return 64;
        }
    }
    std::printf("pipeline benchmark: %ux%u BGRA, camera period %.3f ms\n", orvane::kFrameWidth,
                orvane::kFrameHeight, ms(double(kPeriod)));
    const double cold = bench::coldFrameCopyMicroseconds();
    const double warm = bench::warmFrameCopyMicroseconds();
    std::printf("references: one cold frame copy %.1f us, one warm frame copy %.1f us\n", cold,
                warm);
    std::fflush(stdout);
    benchDelayedTasks(settings.windowSeconds);
    const Anchors anchors = settings.anchors ? measureAnchors(settings.windowSeconds) : Anchors{};
    std::fflush(stdout);
    try {
        testsupport::PrivateDaemon daemon(
            testsupport::Env{{"HOSTOS_TRUST_ANCHORS", ORVANE_TEST_TRUST_ANCHORS}});
        daemon.useInThisProcess();
        Process camera(binPath("vcamext"), {}, daemon.env());
        pipeline::Camera found;
        if (!testsupport::waitUntil([&] { return findCamera(&found); }, 10s)) {
            std::fprintf(stderr, "bench_pipeline: vcamext did not publish its camera\n%s",
                         daemon.log().c_str());
            return 1;
        }
        benchRate(daemon, settings);
        benchLatency(daemon, found, settings);
        benchCpu(daemon, camera, settings, cold, anchors);
        const TickFigures idle =
            tickLateness(daemon, settings.windowSeconds, daemon.runtimeDir() + "/ticks-idle.jsonl");
        std::printf(
            "ticks: idle, at a reader: median %.3f ms, p99 %.3f ms, max %.3f ms (n=%zu); "
            "bare timerfd median %.3f ms, p99 %.3f ms\n",
            ms(idle.reader.median), ms(idle.reader.p99), ms(idle.reader.max), idle.reader.count,
            ms(idle.timerfd.median), ms(idle.timerfd.p99));
        row("tick lateness p99 at a reader, idle", fmt("%.3f ms", ms(idle.reader.p99)),
            fmt("bare timerfd p99 %.3f ms", ms(idle.timerfd.p99)),
            idle.reader.p99 / idle.timerfd.p99);
        benchReaders(daemon, camera, settings, anchors, idle);
        benchWriterConnects(daemon, idle);
        benchMemory(daemon, camera, settings.memorySeconds, settings.memoryReaders);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_pipeline: %s\n", e.what());
        return 1;
    }
    printSummary();
    return 0;
}
