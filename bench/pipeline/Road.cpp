// The camera, its writer and its readers as the pipeline benchmark drives them.
#include "Road.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "Figures.h"
#include "bridge/FrameStream.h"
#include "common/Geometry.h"
#include "common/Identifiers.h"
#include "testsupport/Paths.h"
#include "tools/common/DeviceCatalog.h"

namespace pipeline {

using namespace std::chrono_literals;
using testsupport::binPath;

// The output is written only on success. A failed listing, an absent identifier and a device that
// lacks a stream all give false.
bool findCamera(Camera* camera) {
    std::vector<hostos::tools::DeviceInfo> devices;
    if (hostos::tools::listDevices(&devices) != 0) return false;
    for (const auto& device : devices) {
        if (device.uid != orvane::CameraIdentifier) continue;
        const auto* source = device.firstSource();
        const auto* sink = device.firstSink();
        if (source == nullptr || sink == nullptr) return false;
        *camera = {device.id, source->id, sink->id};
        return true;
    }
    return false;
}

// The buffer for header and picture is allocated once and reused by each write.
FrameFeeder::FrameFeeder(Process& bridge)
    : bridge_(bridge), frame_(orvane::kFrameHeaderBytes + orvane::kFrameBytes) {
    // Filled once with a pattern that is not black. 7 shares no factor with 256, so the bytes run
    // through all 256 values before they repeat.
    for (std::size_t i = orvane::kFrameHeaderBytes; i < frame_.size(); ++i)
        frame_[i] = std::uint8_t(i * 7);
}

// Only the header and the picture's first eight bytes change from frame to frame; the rest keeps
// the constructor's pattern.
std::int64_t FrameFeeder::write(std::uint64_t number) {
    const auto header = orvane::encodeHeader(number);
    std::copy(header.begin(), header.end(), frame_.begin());
    std::memcpy(frame_.data() + orvane::kFrameHeaderBytes, &number, sizeof number);
    if (!bridge_.writeStdin({reinterpret_cast<const char*>(frame_.data()), frame_.size()}))
        return -1;
    // Read after the write has returned, so time spent blocked on a full pipe lies before this
    // stamp.
    return hostNowNS();
}

// Counts only lines that begin with the acknowledgement, and goes through the whole output again
// at each call.
std::size_t ackCount(const Process& bridge) {
    std::size_t n = 0;
    for (const auto& line : bridge.stdoutLines()) n += line.rfind("{\"ack\":", 0) == 0;
    return n;
}

std::unique_ptr<Process> startBridge(const testsupport::PrivateDaemon& daemon) {
    testsupport::ProcessOptions options;
    options.args = {"stream"};
    options.env = daemon.env();
    // FrameFeeder writes through this pipe, and closing it is how the callers end the stream.
    options.stdinPipe = true;
    return std::make_unique<Process>(binPath("feedbridge"), options);
}

std::map<std::uint64_t, std::int64_t> feedPaced(Process& bridge, int frames, std::uint64_t first) {
    std::map<std::uint64_t, std::int64_t> written;
    FrameFeeder feeder(bridge);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        // Frame 30 is due one second after the start even if frame 29 was late; a writer that fell
        // behind does not sleep until it has caught up.
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(std::int64_t(i) * kPeriod));
        const std::int64_t at = feeder.write(first + std::uint64_t(i));
        // A closed input ends the feeding, so the map can hold fewer entries than frames asked
        // for.
        if (at < 0) break;
        written[first + std::uint64_t(i)] = at;
    }
    return written;
}

// No thread starts unless feedbridge reported ready, so a caller has to check ready() before it
// counts on frames.
PacedWriter::PacedWriter(const testsupport::PrivateDaemon& daemon) : bridge_(startBridge(daemon)) {
    ready_ = bridge_->waitForStdoutLine("{\"ready\":true}", 10s);
    if (!ready_) return;
    thread_ = std::thread([this] {
        FrameFeeder feeder(*bridge_);
        const auto start = std::chrono::steady_clock::now();
        for (std::uint64_t i = 0; !stop_.load(); ++i) {
            std::this_thread::sleep_until(start +
                                          std::chrono::nanoseconds(std::int64_t(i) * kPeriod));
            if (feeder.write(3'000'000 + i) < 0) break;
            // Stored after the write returned, so a frame still on its way into the pipe is not
            // counted.
            written_.store(i + 1);
        }
    });
}

// The thread is joined before the input is closed, so no write is under way at that moment. It
// sees the flag once its current sleep or write is over.
PacedWriter::~PacedWriter() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    bridge_->closeStdin();
    bridge_->waitFor(10s);
}

std::unique_ptr<Process> startReader(const testsupport::PrivateDaemon& daemon,
                                     const std::string& log, const std::string& stats) {
    std::vector<std::string> args{"--uid", std::string(orvane::CameraIdentifier), "--quiet"};
    if (!log.empty()) args.insert(args.end(), {"--log", log});
    if (!stats.empty()) args.insert(args.end(), {"--stats", stats});
    return std::make_unique<Process>(binPath("hostos-read"), args, daemon.env());
}

void stopAll(std::vector<std::unique_ptr<Process>>& processes) {
    // A process that was suspended would not act on SIGINT until continued, so each one is resumed
    // first.
    for (auto& p : processes) p->kill(SIGCONT);
    for (auto& p : processes) p->kill(SIGINT);
    for (auto& p : processes) p->waitFor(10s);
    processes.clear();
}

std::vector<std::pair<std::int64_t, std::int64_t>> readLog(const std::string& path) {
    std::vector<std::pair<std::int64_t, std::int64_t>> frames;
    std::ifstream in(path);
    std::string line;
    // Takes the number right after the key: in {"pts":120,"arrival":150} the key "pts": gives 120,
    // as the conversion stops at the comma.
    const auto field = [](const std::string& l, const char* name) -> std::optional<std::int64_t> {
        const auto at = l.find(name);
        if (at == std::string::npos) return std::nullopt;
        return std::strtoll(l.c_str() + at + std::strlen(name), nullptr, 10);
    };
    while (std::getline(in, line)) {
        const auto pts = field(line, "\"pts\":"), arrival = field(line, "\"arrival\":");
        // A line that lacks either key is left out.
        if (pts && arrival) frames.emplace_back(*pts, *arrival);
    }
    return frames;
}

// Two passes are needed, since the grid's origin is known only after every arrival was seen. The
// result keeps the order and length of the input, which benchWriterConnects relies on when it uses
// one index for several lists.
std::vector<std::pair<std::int64_t, double>> arrivalLateness(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& frames) {
    std::vector<std::pair<std::int64_t, std::int64_t>> kt;  // (tick, arrival)
    if (frames.empty()) return {};
    const std::int64_t pts0 = frames.front().first;
    std::int64_t origin = INT64_MAX;
    for (const auto& [pts, arrival] : frames) {
        // Adding half a period rounds to the nearest tick: 40 ms after the first frame is tick 1.
        // A dropped frame just skips a tick and does not count as lateness.
        const std::int64_t k = (pts - pts0 + kPeriod / 2) / kPeriod;  // its tick, from its pts
        kt.emplace_back(k, arrival);
        // Arrivals at 5, 40 and 70 ms for ticks 0, 1 and 2 point back to 5, 6.67 and 3.33 ms. The
        // origin becomes 3.33 ms and the lateness 1.67, 3.33 and 0 ms.
        origin = std::min(origin, arrival - k * kPeriod);
    }
    std::vector<std::pair<std::int64_t, double>> out;
    for (const auto& [k, arrival] : kt)
        out.emplace_back(arrival, double(arrival - origin - k * kPeriod));
    return out;
}

}  // namespace pipeline
