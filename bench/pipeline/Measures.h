// What the pipeline benchmark measures on the road of a frame, one function per figure group, each
// printing its lines and adding its rows to the summary (Figures.h). Each runs the real programs
// on the private daemon the camera is published on; main.cpp runs them in order.
#pragma once

#include <string>

#include "Figures.h"
#include "References.h"
#include "Road.h"

namespace pipeline {

struct Settings {
    double rateSeconds = 15;
    int latencyFrames = 150;
    double cpuSeconds = 10;
    double windowSeconds = 6;
    double memorySeconds = 20;
    int memoryReaders = 8;
    bool anchors = true;
};

// Tick lateness at a logging reader over `seconds`, with the timerfd reference alongside; the
// lateness p99 in nanoseconds (and the reference's).
struct TickFigures {
    Percentiles reader, timerfd;
};

// Rate.cpp: feedbridge fed as fast as it reads, and the sink stream's cycle beyond the period.
void benchRate(const testsupport::PrivateDaemon& daemon, const Settings& settings);
// Rate.cpp: lateness of delayed tasks on this process's main queue, against the bare timerfd.
void benchDelayedTasks(double seconds);
// Latency.cpp: last byte written into feedbridge -> a reader in this process has the picture.
void benchLatency(const testsupport::PrivateDaemon& daemon, const Camera& camera,
                  const Settings& settings);
// Cpu.cpp: CPU per frame of the four processes, against a cold copy and the pairs.
void benchCpu(testsupport::PrivateDaemon& daemon, Process& camera, const Settings& settings,
              double coldCopy, const Anchors& anchors);
// Cpu.cpp: CPU per extra reader, and the daemon's with 64 readers and a writer (with their ticks).
void benchReaders(testsupport::PrivateDaemon& daemon, Process& camera, const Settings& settings,
                  const Anchors& anchors, const TickFigures& idle);
// Ticks.cpp: tick lateness at a logging reader over `seconds`, with the timerfd alongside.
TickFigures tickLateness(const testsupport::PrivateDaemon& daemon, double seconds,
                         const std::string& log);
// Ticks.cpp: the worst tick at a reader in the second after each of a few writers connects.
void benchWriterConnects(const testsupport::PrivateDaemon& daemon, const TickFigures& idle);
// Memory.cpp: proportional set size of every process, the surfaces each maps, and lost frames,
// over a stream with `readers` readers, one of them stopped.
void benchMemory(testsupport::PrivateDaemon& daemon, Process& camera, double seconds, int readers);

}  // namespace pipeline
