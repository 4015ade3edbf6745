// The pipeline benchmark's CPU per frame: the four processes, each extra reader, 64 readers.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "Measures.h"
#include "testsupport/CpuTime.h"
#include "testsupport/Process.h"

namespace pipeline {

using namespace std::chrono_literals;

// Measures what one frame costs in CPU time by reading the scheduler's account of each process
// before and after a stretch of streaming and dividing the difference by a number of frames.
// benchCpu feeds a fixed count of frames and divides by those acknowledged, while benchReaders
// leaves a PacedWriter running and divides time windows by 30 frames per second. Both expect the
// daemon and the camera to be running already, and return without adding rows when feedbridge does
// not get ready. Results go through row(), with references from the anchors when these were
// measured.
void benchCpu(testsupport::PrivateDaemon& daemon, Process& camera, const Settings& settings,
              double coldCopy, const Anchors& anchors) {
    auto reader = startReader(daemon);
    auto bridge = startBridge(daemon);
    if (!bridge->waitForStdoutLine("{\"ready\":true}", 10s)) {
        std::printf("cpu: feedbridge did not get ready\n");
        return;
    }
    // Start-up work of the new processes should be over before the first reading, or it would be
    // charged to the frames.
    std::this_thread::sleep_for(500ms);
    const int frames = int(settings.cpuSeconds * 30);
    // The before and after readings are matched to this list by index, so both loops must walk it
    // in the same order.
    const std::vector<std::pair<const char*, pid_t>> processes = {{"feedbridge", bridge->pid()},
                                                                  {"hostosd", daemon.pid()},
                                                                  {"vcamext", camera.pid()},
                                                                  {"hostos-read", reader->pid()}};
    std::vector<std::int64_t> before;
    for (const auto& [name, pid] : processes) before.push_back(testsupport::onCpuNanoseconds(pid));
    const std::size_t acksBefore = ackCount(*bridge);
    // Blocks for the whole paced run: the default 10 s gives 300 frames.
    feedPaced(*bridge, frames, 2'000'000);
    // Let the last frame be taken before the figures are read.
    testsupport::waitUntil([&] { return ackCount(*bridge) >= acksBefore + std::size_t(frames); },
                           2s);
    std::vector<std::int64_t> after;
    for (const auto& [name, pid] : processes) after.push_back(testsupport::onCpuNanoseconds(pid));
    // Acknowledged frames are the divisor, so a frame that was sent but not acknowledged does not
    // make the others look cheaper.
    const double acked = double(ackCount(*bridge) - acksBefore);
    std::printf("cpu: per frame at the camera's pace (%.0f frames acknowledged, one reader):\n",
                acked);
    double total = 0;
    for (std::size_t i = 0; i < processes.size(); ++i) {
        // Nanoseconds to microseconds, then per frame: 30,000,000 ns over 300 frames is 100 us.
        const double us = double(after[i] - before[i]) / 1e3 / acked;
        total += us;
        std::printf("  %-12s %8.1f us\n", processes[i].first, us);
    }
    // Shutdown comes after the second reading, because a process's account in /proc goes away with
    // the process.
    bridge->closeStdin();
    bridge->waitFor(10s);
    reader->kill(SIGINT);
    reader->waitFor(10s);
    row("whole pipeline CPU per frame (4 processes)", fmt("%.0f us", total),
        fmt("one cold frame copy %.0f us", coldCopy), total / coldCopy);
    // The PipeWire transport figure has its producer subtracted, so one cold copy is added back to
    // compare it with a total that includes ours. With a total of 500, a copy of 200 and a
    // transport of 400, the ratio is 500 / 600.
    if (anchors.pwTransport) {
        row("whole pipeline CPU per frame (4 processes)", fmt("%.0f us", total),
            fmt("PipeWire pair's transport + one cold copy %.0f us",
                *anchors.pwTransport + coldCopy),
            total / (*anchors.pwTransport + coldCopy));
    }
    // The producer's own part is its one copy of the picture into a buffer.
    const double transport = total - coldCopy;
    if (anchors.pwTransport) {
        row("transport cost per frame, producer excluded", fmt("%.0f us", transport),
            fmt("PipeWire pair %.0f us", *anchors.pwTransport), transport / *anchors.pwTransport);
    }
    if (anchors.shmTransport) {
        row("transport cost per frame, producer excluded", fmt("%.0f us", transport),
            fmt("GStreamer shm pair %.0f us", *anchors.shmTransport),
            transport / *anchors.shmTransport);
    }
    // With neither pair measured, the cold copy is the reference, so the transport figure still
    // gets a row.
    if (!anchors.pwTransport && !anchors.shmTransport) {
        row("transport cost per frame, producer excluded", fmt("%.0f us", transport),
            fmt("one cold frame copy %.0f us", coldCopy), transport / coldCopy);
    }
}

// Compares the shared processes' cost with one reader and with eight more, then loads the daemon
// up to 64 readers. The writer is declared before the readers and so outlives them, which keeps
// frames flowing through each window.
void benchReaders(testsupport::PrivateDaemon& daemon, Process& camera, const Settings& settings,
                  const Anchors& anchors, const TickFigures& idle) {
    PacedWriter writer(daemon);
    if (!writer.ready()) {
        std::printf("readers: feedbridge did not get ready\n");
        return;
    }
    std::vector<std::unique_ptr<Process>> readers;
    readers.push_back(startReader(daemon));
    sleepSeconds(1.0);
    const std::vector<pid_t> shared = {daemon.pid(), camera.pid()};
    const double base = cpuPerFrameUs(shared, settings.windowSeconds);
    const int extra = 8;
    std::vector<pid_t> added;
    for (int i = 0; i < extra; ++i) {
        readers.push_back(startReader(daemon));
        added.push_back(readers.back()->pid());
    }
    sleepSeconds(1.5);
    // Read right before cpuPerFrameUs sleeps through its window, so the shared processes and the
    // added readers are measured over the same seconds.
    const std::int64_t shared0 = cpuNs(shared);
    const double addedUs = cpuPerFrameUs(added, settings.windowSeconds);
    const double withExtra = double(cpuNs(shared) - shared0) / 1e3 / (settings.windowSeconds * 30);
    // The readers' own cost plus the growth of the shared cost, split over the eight: with base
    // 100, withExtra 140 and addedUs 360 this is (360 + 40) / 8 = 50 us.
    const double perReader = (addedUs + withExtra - base) / extra;
    std::printf(
        "readers: hostosd + vcamext %.1f us/frame with one reader, %.1f with %d more; "
        "the %d readers' own %.1f us/frame\n",
        base, withExtra, extra, extra, addedUs);
    row("CPU per extra reader per frame (daemon + reader)", fmt("%.0f us", perReader),
        anchors.pwExtraConsumer ? fmt("one more pipewiresrc %.0f us", *anchors.pwExtraConsumer)
                                : std::string("60 us (target)"),
        perReader / (anchors.pwExtraConsumer ? *anchors.pwExtraConsumer : 60.0));
    // Split: what one more reader costs the daemon and the camera, and what it costs itself.
    const double sharedPerReader = (withExtra - base) / extra, ownPerReader = addedUs / extra;
    row("daemon + camera CPU per extra reader per frame", fmt("%.1f us", sharedPerReader),
        "5 us (target)", sharedPerReader / 5.0);
    row("a reader's own CPU per frame", fmt("%.0f us", ownPerReader),
        anchors.pwExtraConsumer ? fmt("one more pipewiresrc %.0f us", *anchors.pwExtraConsumer)
                                : std::string("60 us (target)"),
        ownPerReader / (anchors.pwExtraConsumer ? *anchors.pwExtraConsumer : 60.0));

    // 64 readers and the writer: the daemon's CPU and the ticks one of them sees.
    while (readers.size() < 63) readers.push_back(startReader(daemon));
    sleepSeconds(2.0);
    const double daemonUs = cpuPerFrameUs({daemon.pid()}, settings.windowSeconds);
    // tickLateness starts a logging reader of its own on top of the 63 held here, which makes 64.
    const TickFigures loaded =
        tickLateness(daemon, settings.windowSeconds, daemon.runtimeDir() + "/ticks-64.jsonl");
    // The readers must stay alive until tickLateness has returned, or its ticks would be taken
    // without the load.
    stopAll(readers);
    row("daemon CPU per frame, 64 readers and a writer", fmt("%.0f us", daemonUs),
        "1000 us (target)", daemonUs / 1000.0);
    std::printf(
        "ticks: with 64 readers and a writer, at a reader: median %.3f ms, p99 %.3f ms, "
        "max %.3f ms (n=%zu); bare timerfd p99 %.3f ms\n",
        ms(loaded.reader.median), ms(loaded.reader.p99), ms(loaded.reader.max), loaded.reader.count,
        ms(loaded.timerfd.p99));
    row("tick lateness p99, 64 readers and a writer", fmt("%.3f ms", ms(loaded.reader.p99)),
        fmt("bare timerfd p99 %.3f ms", ms(loaded.timerfd.p99)),
        loaded.reader.p99 / loaded.timerfd.p99);
    (void)idle;
}

}  // namespace pipeline
