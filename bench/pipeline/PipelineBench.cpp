// bench_pipeline: the whole road of a frame on a private daemon with the real vcamext and
// feedbridge, printing three figures:
//   1. sustained rate: feedbridge stream fed as fast as it reads, acknowledged frames per second;
//   2. end-to-end latency: from the write of a frame's last byte into feedbridge's standard input
//      to a reader's receipt of that picture from the camera;
//   3. CPU per frame at the camera's pace for feedbridge, hostosd, vcamext and one hostos-read,
//      next to one memcpy of a frame.
//
//   bench_pipeline [--rate-seconds S] [--latency-frames N] [--cpu-seconds S]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/FrameStream.h"
#include "common/Geometry.h"
#include "common/Identifiers.h"
#include "hostos/cmio.h"
#include "hostos/dispatch.h"
#include "hostos/media.h"
#include "testsupport/CpuTime.h"
#include "testsupport/Paths.h"
#include "testsupport/PrivateDaemon.h"
#include "testsupport/Process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::binPath;
using testsupport::Process;

std::int64_t hostNowNS() {
    return cm::timeConvertScale(cm::clockGetTime(cm::clockGetHostTimeClock()), 1'000'000'000,
                                cm::kTimeRoundingMethod_RoundHalfAwayFromZero)
        .value;
}

double ms(double ns) {
    return ns / 1e6;
}

struct Percentiles {
    double median = 0, p99 = 0, max = 0;
};

Percentiles percentiles(std::vector<double> v) {
    Percentiles p;
    if (v.empty()) return p;
    std::sort(v.begin(), v.end());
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

// The camera's device and its two streams, found through the camera hardware interface.
struct Camera {
    cmio::ObjectID device = 0, source = 0, sink = 0;
};

bool findCamera(Camera* camera) {
    const auto global = [](cmio::PropertySelector s,
                           cmio::PropertyScope scope = cmio::kCMIOObjectPropertyScopeGlobal) {
        return cmio::ObjectPropertyAddress{s, scope, cmio::kCMIOObjectPropertyElementMain};
    };
    cmio::ObjectID devices[64];
    std::uint32_t used = 0;
    auto where = global(cmio::kCMIOHardwarePropertyDevices);
    if (cmio::objectGetPropertyData(cmio::kObjectSystemObject, &where, 0, nullptr, sizeof devices,
                                    &used, devices) != 0) {
        return false;
    }
    for (std::uint32_t i = 0; i < used / sizeof(cmio::ObjectID); ++i) {
        cf::StringRef uid = nullptr;
        std::uint32_t n = 0;
        where = global(cmio::kCMIODevicePropertyDeviceUID);
        if (cmio::objectGetPropertyData(devices[i], &where, 0, nullptr, sizeof uid, &n, &uid) != 0)
            continue;
        if (cf::String::adopt(uid).view() != orvane::CameraIdentifier) continue;
        *camera = {devices[i], 0, 0};
        for (const auto scope :
             {cmio::kCMIODevicePropertyScopeInput, cmio::kCMIODevicePropertyScopeOutput}) {
            cmio::ObjectID streams[8];
            where = global(cmio::kCMIODevicePropertyStreams, scope);
            if (cmio::objectGetPropertyData(devices[i], &where, 0, nullptr, sizeof streams, &n,
                                            streams) != 0) {
                continue;
            }
            for (std::uint32_t s = 0; s < n / sizeof(cmio::ObjectID); ++s) {
                std::uint32_t direction = 2, m = 0;
                where = global(cmio::kCMIOStreamPropertyDirection);
                cmio::objectGetPropertyData(streams[s], &where, 0, nullptr, sizeof direction, &m,
                                            &direction);
                (direction == 1 ? camera->source : camera->sink) = streams[s];
            }
        }
        return camera->source != 0 && camera->sink != 0;
    }
    return false;
}

// A frame stream writer into feedbridge's standard input. Each picture carries its number in its
// first eight bytes, so a reader can tell which frame it got.
class FrameFeeder {
  public:
    explicit FrameFeeder(Process& bridge)
        : bridge_(bridge), frame_(orvane::FrameHeaderBytes + orvane::FrameBytes) {
        for (std::size_t i = orvane::FrameHeaderBytes; i < frame_.size(); ++i)
            frame_[i] = std::uint8_t(i * 7);
    }

    // Writes frame `number`; returns the host time right after its last byte was written, or -1
    // when feedbridge's input is closed.
    std::int64_t write(std::uint64_t number) {
        const auto header = orvane::encodeHeader(number);
        std::copy(header.begin(), header.end(), frame_.begin());
        std::memcpy(frame_.data() + orvane::FrameHeaderBytes, &number, sizeof number);
        if (!bridge_.writeStdin({reinterpret_cast<const char*>(frame_.data()), frame_.size()}))
            return -1;
        return hostNowNS();
    }

  private:
    Process& bridge_;
    std::vector<std::uint8_t> frame_;
};

std::size_t ackCount(const Process& bridge) {
    std::size_t n = 0;
    for (const auto& line : bridge.stdoutLines()) n += line.rfind("{\"ack\":", 0) == 0;
    return n;
}

struct Settings {
    double rateSeconds = 30;
    int latencyFrames = 300;
    double cpuSeconds = 10;
};

// ---- 1. sustained rate ----------------------------------------------------------------------

void benchRate(const testsupport::PrivateDaemon& daemon, const Settings& settings) {
    testsupport::ProcessOptions options;
    options.args = {"stream"};
    options.env = daemon.env();
    options.stdinPipe = true;
    Process bridge(binPath("feedbridge"), options);
    if (!bridge.waitForStdoutLine("{\"ready\":true}", 10s)) {
        std::printf("rate: feedbridge did not get ready: %s\n", bridge.stdoutText().c_str());
        return;
    }
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        FrameFeeder feeder(bridge);
        for (std::uint64_t n = 0; !stop.load() && feeder.write(n) >= 0; ++n) {
        }
        bridge.closeStdin();
    });
    // Measured from the first acknowledgement, so that start-up does not count.
    testsupport::waitUntil([&] { return ackCount(bridge) >= 1; }, 10s);
    const auto start = std::chrono::steady_clock::now();
    const std::size_t first = ackCount(bridge);
    std::this_thread::sleep_for(std::chrono::duration<double>(settings.rateSeconds));
    const std::size_t last = ackCount(bridge);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop.store(true);
    writer.join();
    bridge.waitFor(10s);
    const double fps = double(last - first) / elapsed;
    std::printf(
        "sustained rate, fed as fast as feedbridge reads: %.2f acknowledged fps over %.1f s "
        "(ratio to 30: %.3f)\n",
        fps, elapsed, fps / 30.0);
}

// ---- 2. end-to-end latency -------------------------------------------------------------------

// An in-process reader of the camera's source stream that notes when each picture first arrives.
class StampReader {
  public:
    explicit StampReader(const Camera& camera) : camera_(camera) {
        cmio::streamCopyBufferQueue(camera_.source, &StampReader::altered, this, &queue_);
        cmio::deviceStartStream(camera_.device, camera_.source);
        thread_ = std::thread([this] { run(); });
    }
    ~StampReader() {
        stop_.store(true);
        dispatch::semaphoreSignal(semaphore_);
        thread_.join();
        cmio::deviceStopStream(camera_.device, camera_.source);
        cm::SimpleQueue none;
        cmio::streamCopyBufferQueue(camera_.source, nullptr, nullptr, &none);
    }
    // Host time of the first arrival of each picture number.
    std::map<std::uint64_t, std::int64_t> arrivals() {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }

  private:
    static void altered(cmio::ObjectID, void*, void* refCon) {
        dispatch::semaphoreSignal(static_cast<StampReader*>(refCon)->semaphore_);
    }
    void run() {
        while (!stop_.load()) {
            dispatch::semaphoreWait(
                semaphore_, dispatch::time(dispatch::TIME_NOW, 100 * dispatch::NSEC_PER_MSEC));
            while (cm::SampleBuffer sample = cm::simpleQueueDequeue(queue_)) {
                const std::int64_t now = hostNowNS();
                const cv::ImageBuffer image = cm::sampleBufferGetImageBuffer(sample);
                if (!image ||
                    cv::pixelBufferLockBaseAddress(image, cv::kPixelBufferLock_ReadOnly) != 0)
                    continue;
                std::uint64_t number = 0;
                std::memcpy(&number, cv::pixelBufferGetBaseAddress(image), sizeof number);
                cv::pixelBufferUnlockBaseAddress(image, cv::kPixelBufferLock_ReadOnly);
                std::lock_guard lock(mutex_);
                arrivals_.emplace(number, now);  // keeps the first arrival
            }
        }
    }

    Camera camera_;
    cm::SimpleQueue queue_;
    dispatch::Semaphore semaphore_ = dispatch::semaphoreCreate(0);
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<std::uint64_t, std::int64_t> arrivals_;  // guarded by mutex_
    std::thread thread_;
};

// Writes `frames` frames at the camera's pace (absolute schedule); the write times of each frame's
// last byte, by number. Numbers start at `first` so that no picture is mistaken for black.
std::map<std::uint64_t, std::int64_t> feedPaced(Process& bridge, int frames, std::uint64_t first) {
    std::map<std::uint64_t, std::int64_t> written;
    FrameFeeder feeder(bridge);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        std::this_thread::sleep_until(
            start + std::chrono::nanoseconds(std::int64_t(i) * orvane::FramePeriodNS));
        const std::int64_t at = feeder.write(first + std::uint64_t(i));
        if (at < 0) break;
        written[first + std::uint64_t(i)] = at;
    }
    return written;
}

Process startBridge(const testsupport::PrivateDaemon& daemon) {
    testsupport::ProcessOptions options;
    options.args = {"stream"};
    options.env = daemon.env();
    options.stdinPipe = true;
    return Process(binPath("feedbridge"), options);
}

void benchLatency(const testsupport::PrivateDaemon& daemon, const Camera& camera,
                  const Settings& settings) {
    StampReader reader(camera);
    Process bridge = startBridge(daemon);
    if (!bridge.waitForStdoutLine("{\"ready\":true}", 10s)) {
        std::printf("latency: feedbridge did not get ready\n");
        return;
    }
    const auto written = feedPaced(bridge, settings.latencyFrames, 1'000'000);
    bridge.closeStdin();
    bridge.waitFor(10s);
    std::this_thread::sleep_for(200ms);
    const auto arrivals = reader.arrivals();
    std::vector<double> latency;
    for (const auto& [number, at] : written) {
        if (const auto found = arrivals.find(number); found != arrivals.end()) {
            latency.push_back(double(found->second - at));
        }
    }
    const Percentiles p = percentiles(latency);
    const double period = double(orvane::FramePeriodNS);
    std::printf(
        "end-to-end latency, last byte written -> reader has the picture (%zu of %zu frames "
        "seen):\n"
        "  median %.2f ms (%.2f periods), p99 %.2f ms (%.2f periods), max %.2f ms (%.2f periods)\n",
        latency.size(), written.size(), ms(p.median), p.median / period, ms(p.p99), p.p99 / period,
        ms(p.max), p.max / period);
}

// ---- 3. CPU per frame --------------------------------------------------------------------------

double memcpyMicroseconds() {
    std::vector<std::uint8_t> a(orvane::FrameBytes, 1), b(orvane::FrameBytes, 2);
    std::vector<double> times;
    for (int i = 0; i < 50; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        std::memcpy(b.data(), a.data(), a.size());
        const auto t1 = std::chrono::steady_clock::now();
        a[std::size_t(i)] = b[std::size_t(i) + 1];  // keeps the copies observable
        times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    return percentiles(times).median;
}

void benchCpu(testsupport::PrivateDaemon& daemon, Process& camera, const Settings& settings) {
    testsupport::ProcessOptions readerOptions;
    readerOptions.args = {"--uid", std::string(orvane::CameraIdentifier), "--quiet"};
    readerOptions.env = daemon.env();
    Process reader(binPath("hostos-read"), readerOptions);
    Process bridge = startBridge(daemon);
    if (!bridge.waitForStdoutLine("{\"ready\":true}", 10s)) {
        std::printf("cpu: feedbridge did not get ready\n");
        return;
    }
    const int frames = int(settings.cpuSeconds * 30);
    const std::vector<std::pair<const char*, pid_t>> processes = {{"feedbridge", bridge.pid()},
                                                                  {"hostosd", daemon.pid()},
                                                                  {"vcamext", camera.pid()},
                                                                  {"hostos-read", reader.pid()}};
    std::vector<testsupport::CpuTime> before;
    for (const auto& [name, pid] : processes) before.push_back(testsupport::cpuTime(pid));
    const std::size_t acksBefore = ackCount(bridge);
    feedPaced(bridge, frames, 2'000'000);
    // Let the last frame be taken before the figures are read.
    testsupport::waitUntil([&] { return ackCount(bridge) >= acksBefore + std::size_t(frames); },
                           2s);
    const double acked = double(ackCount(bridge) - acksBefore);
    std::printf(
        "CPU per frame at the camera's pace (%.0f frames acknowledged in %.1f s, one reader):\n",
        acked, settings.cpuSeconds);
    double total = 0;
    for (std::size_t i = 0; i < processes.size(); ++i) {
        const testsupport::CpuTime after = testsupport::cpuTime(processes[i].second);
        const double user = (after.user - before[i].user) / acked * 1e6;
        const double system = (after.system - before[i].system) / acked * 1e6;
        total += user + system;
        std::printf("  %-12s %8.1f us  (user %.1f, system %.1f)\n", processes[i].first,
                    user + system, user, system);
    }
    const double copy = memcpyMicroseconds();
    std::printf(
        "  %-12s %8.1f us  (%.1f times one memcpy of a frame, %.1f us; CPU clock ticks of %ld "
        "Hz)\n",
        "total", total, total / copy, copy, ::sysconf(_SC_CLK_TCK));
    bridge.closeStdin();
    bridge.waitFor(10s);
    reader.kill(SIGINT);
    reader.waitFor(10s);
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--rate-seconds")
            settings.rateSeconds = std::atof(argv[i + 1]);
        else if (arg == "--latency-frames")
            settings.latencyFrames = std::atoi(argv[i + 1]);
        else if (arg == "--cpu-seconds")
            settings.cpuSeconds = std::atof(argv[i + 1]);
        else {
            std::fprintf(stderr,
                         "usage: bench_pipeline [--rate-seconds S] [--latency-frames N] "
                         "[--cpu-seconds S]\n");
            return 64;
        }
    }
    try {
        testsupport::PrivateDaemon daemon(
            testsupport::Env{{"HOSTOS_TRUST_ANCHORS", ORVANE_TEST_TRUST_ANCHORS}});
        daemon.useInThisProcess();
        Process camera(binPath("vcamext"), {}, daemon.env());
        Camera found;
        if (!testsupport::waitUntil([&] { return findCamera(&found); }, 10s)) {
            std::fprintf(stderr, "bench_pipeline: vcamext did not publish its camera\n%s",
                         daemon.log().c_str());
            return 1;
        }
        std::printf("pipeline benchmark: %ux%u BGRA, camera period %.3f ms\n", orvane::FrameWidth,
                    orvane::FrameHeight, ms(double(orvane::FramePeriodNS)));
        std::fflush(stdout);
        benchRate(daemon, settings);
        std::fflush(stdout);
        benchLatency(daemon, found, settings);
        std::fflush(stdout);
        benchCpu(daemon, camera, settings);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_pipeline: %s\n", e.what());
        return 1;
    }
    return 0;
}
