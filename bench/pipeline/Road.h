// The road of a frame as the pipeline benchmark drives it: the camera found through the camera
// hardware interface, feedbridge fed with numbered pictures, hostos-read as the reader, and what
// a reader's log tells of each frame's arrival.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hostos/cmio.h"
#include "testsupport/PrivateDaemon.h"
#include "testsupport/Process.h"

namespace pipeline {

using testsupport::Process;

// The camera's device and its two streams.
struct Camera {
    cmio::ObjectID device = 0, source = 0, sink = 0;
};
// The camera of this system's identifier, once it shows both streams.
bool findCamera(Camera* camera);

// A frame stream writer into feedbridge's standard input. Each picture carries its number in its
// first eight bytes, so a reader can tell which frame it got.
class FrameFeeder {
  public:
    explicit FrameFeeder(Process& bridge);
    // Writes frame `number`; returns the host time right after its last byte was written, or -1
    // when feedbridge's input is closed.
    std::int64_t write(std::uint64_t number);

  private:
    Process& bridge_;
    std::vector<std::uint8_t> frame_;
};

std::size_t ackCount(const Process& bridge);
std::unique_ptr<Process> startBridge(const testsupport::PrivateDaemon& daemon);
// Writes `frames` frames at the camera's pace (absolute schedule); the write times of each frame's
// last byte, by number. Numbers start at `first` so that no picture is mistaken for black.
std::map<std::uint64_t, std::int64_t> feedPaced(Process& bridge, int frames, std::uint64_t first);

// A feedbridge writing at the camera's pace on a thread of its own until it is destroyed.
class PacedWriter {
  public:
    explicit PacedWriter(const testsupport::PrivateDaemon& daemon);
    ~PacedWriter();
    bool ready() const { return ready_; }
    pid_t pid() const { return bridge_->pid(); }
    // Frames whose last byte went into feedbridge, and the acknowledgements it printed so far.
    std::uint64_t written() const { return written_.load(); }
    std::size_t acknowledged() const { return ackCount(*bridge_); }

  private:
    std::unique_ptr<Process> bridge_;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> written_{0};
    std::thread thread_;
};

// hostos-read on the camera until it is told to stop (SIGINT), optionally logging every frame and
// writing its statistics (JSON) when it stops.
std::unique_ptr<Process> startReader(const testsupport::PrivateDaemon& daemon,
                                     const std::string& log = {}, const std::string& stats = {});
void stopAll(std::vector<std::unique_ptr<Process>>& processes);
// One logged frame of hostos-read: (presentation, arrival), host nanoseconds.
std::vector<std::pair<std::int64_t, std::int64_t>> readLog(const std::string& path);
// Arrival lateness against the ideal grid of the camera's period whose origin is the earliest
// point no arrival precedes (the least late frame has lateness 0): (arrival time, lateness).
std::vector<std::pair<std::int64_t, double>> arrivalLateness(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& frames);

}  // namespace pipeline
