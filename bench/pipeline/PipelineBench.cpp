// bench_pipeline: the whole road of a frame on a private daemon with the real vcamext, feedbridge
// and hostos-read, 1280 x 720 BGRA at 30 fps, each figure printed next to a reference measured in
// the same run and as a ratio to it:
//
//   references   one cache-cold frame copy (a copy among 64 frames in rotation), one warm copy,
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
//                stopped (SIGSTOP), at the start and the end
//
// CPU time is the scheduler's own account (/proc/<pid>/task/*/schedstat, nanoseconds).
//
//   bench_pipeline [--rate-seconds S] [--latency-frames N] [--cpu-seconds S] [--window-seconds S]
//                  [--memory-seconds S | --long] [--no-anchors]
//   --long: the memory stream runs 10 minutes.
#include <fcntl.h>
#include <signal.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/FrameStream.h"
#include "common/FrameCopy.h"
#include "common/Geometry.h"
#include "common/Identifiers.h"
#include "hostos/cmio.h"
#include "hostos/dispatch.h"
#include "hostos/media.h"
#include "testsupport/CpuTime.h"
#include "testsupport/Paths.h"
#include "testsupport/PrivateDaemon.h"
#include "testsupport/PrivatePipeWire.h"
#include "testsupport/Process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::binPath;
using testsupport::Process;

constexpr std::int64_t Period = orvane::FramePeriodNS;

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

struct Percentiles {
    double median = 0, p99 = 0, max = 0;
    std::size_t count = 0;
};

Percentiles percentiles(std::vector<double> v) {
    Percentiles p;
    p.count = v.size();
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

// CPU time of a set of processes, nanoseconds.
std::int64_t cpuNs(const std::vector<pid_t>& pids) {
    std::int64_t total = 0;
    for (pid_t pid : pids) total += testsupport::onCpuNanoseconds(pid);
    return total;
}

// ---- The summary ------------------------------------------------------------------------------

struct Row {
    std::string figure, ours, reference;
    double ratio = NAN;
};
std::vector<Row> gRows;

std::string fmt(const char* f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

void row(std::string figure, std::string ours, std::string reference, double ratio) {
    std::printf("  => %s: %s | reference %s | ratio %.3f\n", figure.c_str(), ours.c_str(),
                reference.c_str(), ratio);
    std::fflush(stdout);
    gRows.push_back({std::move(figure), std::move(ours), std::move(reference), ratio});
}

void printSummary() {
    std::printf("\nsummary (figure | this run | reference in this run | ratio)\n");
    for (const Row& r : gRows) {
        std::printf("  %-52s | %-18s | %-44s | %s\n", r.figure.c_str(), r.ours.c_str(),
                    r.reference.c_str(), std::isnan(r.ratio) ? "-" : fmt("%.3f", r.ratio).c_str());
    }
}

// ---- The camera and its writer -----------------------------------------------------------------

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

std::unique_ptr<Process> startBridge(const testsupport::PrivateDaemon& daemon) {
    testsupport::ProcessOptions options;
    options.args = {"stream"};
    options.env = daemon.env();
    options.stdinPipe = true;
    return std::make_unique<Process>(binPath("feedbridge"), options);
}

// Writes `frames` frames at the camera's pace (absolute schedule); the write times of each frame's
// last byte, by number. Numbers start at `first` so that no picture is mistaken for black.
std::map<std::uint64_t, std::int64_t> feedPaced(Process& bridge, int frames, std::uint64_t first) {
    std::map<std::uint64_t, std::int64_t> written;
    FrameFeeder feeder(bridge);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(std::int64_t(i) * Period));
        const std::int64_t at = feeder.write(first + std::uint64_t(i));
        if (at < 0) break;
        written[first + std::uint64_t(i)] = at;
    }
    return written;
}

// A feedbridge writing at the camera's pace on a thread of its own until it is destroyed.
class PacedWriter {
  public:
    explicit PacedWriter(const testsupport::PrivateDaemon& daemon) : bridge_(startBridge(daemon)) {
        ready_ = bridge_->waitForStdoutLine("{\"ready\":true}", 10s);
        if (!ready_) return;
        thread_ = std::thread([this] {
            FrameFeeder feeder(*bridge_);
            const auto start = std::chrono::steady_clock::now();
            for (std::uint64_t i = 0; !stop_.load(); ++i) {
                std::this_thread::sleep_until(start +
                                              std::chrono::nanoseconds(std::int64_t(i) * Period));
                if (feeder.write(3'000'000 + i) < 0) break;
            }
        });
    }
    ~PacedWriter() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        bridge_->closeStdin();
        bridge_->waitFor(10s);
    }
    bool ready() const { return ready_; }
    pid_t pid() const { return bridge_->pid(); }

  private:
    std::unique_ptr<Process> bridge_;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// hostos-read on the camera until it is told to stop (SIGINT), optionally logging every frame.
std::unique_ptr<Process> startReader(const testsupport::PrivateDaemon& daemon,
                                     const std::string& log = {}) {
    std::vector<std::string> args{"--uid", std::string(orvane::CameraIdentifier), "--quiet"};
    if (!log.empty()) args.insert(args.end(), {"--log", log});
    return std::make_unique<Process>(binPath("hostos-read"), args, daemon.env());
}

void stopAll(std::vector<std::unique_ptr<Process>>& processes) {
    for (auto& p : processes) p->kill(SIGCONT);
    for (auto& p : processes) p->kill(SIGINT);
    for (auto& p : processes) p->waitFor(10s);
    processes.clear();
}

// One logged frame of hostos-read: (presentation, arrival), host nanoseconds.
std::vector<std::pair<std::int64_t, std::int64_t>> readLog(const std::string& path) {
    std::vector<std::pair<std::int64_t, std::int64_t>> frames;
    std::ifstream in(path);
    std::string line;
    const auto field = [](const std::string& l, const char* name) -> std::optional<std::int64_t> {
        const auto at = l.find(name);
        if (at == std::string::npos) return std::nullopt;
        return std::strtoll(l.c_str() + at + std::strlen(name), nullptr, 10);
    };
    while (std::getline(in, line)) {
        const auto pts = field(line, "\"pts\":"), arrival = field(line, "\"arrival\":");
        if (pts && arrival) frames.emplace_back(*pts, *arrival);
    }
    return frames;
}

// Arrival lateness against the ideal grid of the camera's period whose origin is the earliest
// point no arrival precedes (the least late frame has lateness 0): (arrival time, lateness).
std::vector<std::pair<std::int64_t, double>> arrivalLateness(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& frames) {
    std::vector<std::pair<std::int64_t, std::int64_t>> kt;  // (tick, arrival)
    if (frames.empty()) return {};
    const std::int64_t pts0 = frames.front().first;
    std::int64_t origin = INT64_MAX;
    for (const auto& [pts, arrival] : frames) {
        const std::int64_t k = (pts - pts0 + Period / 2) / Period;  // its tick, from its pts
        kt.emplace_back(k, arrival);
        origin = std::min(origin, arrival - k * Period);
    }
    std::vector<std::pair<std::int64_t, double>> out;
    for (const auto& [k, arrival] : kt)
        out.emplace_back(arrival, double(arrival - origin - k * Period));
    return out;
}

// ---- References -------------------------------------------------------------------------------

// A bare timerfd on absolute deadlines, 33.33 ms apart, on a thread of its own: the lateness of
// each expiry as its reader sees it.
class TimerfdProbe {
  public:
    void start(double seconds) {
        thread_ = std::thread([this, seconds] {
            const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const std::int64_t start =
                std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec + Period;
            const auto ticks = std::int64_t(seconds * 30);
            for (std::int64_t k = 0; k < ticks; ++k) {
                const std::int64_t due = start + k * Period;
                itimerspec when{};
                when.it_value = {time_t(due / 1'000'000'000), long(due % 1'000'000'000)};
                ::timerfd_settime(fd, TFD_TIMER_ABSTIME, &when, nullptr);
                std::uint64_t expirations = 0;
                if (::read(fd, &expirations, sizeof expirations) != sizeof expirations) break;
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                lateness_.push_back(
                    double(std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec - due));
            }
            ::close(fd);
        });
    }
    Percentiles finish() {
        if (thread_.joinable()) thread_.join();
        return percentiles(lateness_);
    }

  private:
    std::thread thread_;
    std::vector<double> lateness_;
};

struct Anchors {
    std::optional<double> shmTotal, shmTransport;  // us per frame
    std::optional<double> pwTotal, pwTransport, pwExtraConsumer;
};

const char* const kCaps = "video/x-raw,format=BGRA,width=1280,height=720,framerate=30/1";

std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Children of this process with the given command name (the private PipeWire session's daemons).
std::vector<pid_t> childrenNamed(const std::vector<std::string>& names) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid() && std::find(names.begin(), names.end(), comm) != names.end())
            out.push_back(pid_t(std::stoi(name)));
    }
    return out;
}

// CPU per frame in microseconds of `pids` over a window of `seconds` at 30 frames per second.
double cpuPerFrameUs(const std::vector<pid_t>& pids, double seconds) {
    const std::int64_t before = cpuNs(pids);
    const auto t0 = std::chrono::steady_clock::now();
    sleepSeconds(seconds);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return double(cpuNs(pids) - before) / 1e3 / (elapsed * 30);
}

// The GStreamer producer alone: the same live test picture into a fakesink.
double producerAloneUs(const testsupport::Env& env, double seconds) {
    auto alone =
        testsupport::gstLaunch(words(std::string("videotestsrc is-live=true pattern=black ! ") +
                                     kCaps + " ! fakesink sync=true"),
                               env);
    sleepSeconds(1.0);
    const double us = cpuPerFrameUs({alone->pid()}, seconds);
    alone->kill(SIGINT);
    alone->waitFor(5s);
    return us;
}

Anchors measureAnchors(double seconds) {
    Anchors a;
    if (testsupport::programPath("gst-launch-1.0").empty()) {
        std::printf("anchors: gst-launch-1.0 is not installed; no pair measured\n");
        return a;
    }
    const double producer = producerAloneUs({}, seconds);
    std::printf("anchors: the GStreamer producer alone (videotestsrc ! fakesink): %.1f us/frame\n",
                producer);
    {
        char dir[] = "/tmp/bench-shm-XXXXXX";
        if (::mkdtemp(dir) != nullptr) {
            const std::string socket = std::string(dir) + "/socket";
            auto sink = testsupport::gstLaunch(
                words(std::string("videotestsrc is-live=true pattern=black ! ") + kCaps +
                      " ! shmsink socket-path=" + socket +
                      " shm-size=67108864 wait-for-connection=true sync=true"),
                {});
            testsupport::waitUntil([&] { return std::filesystem::exists(socket); }, 5s);
            auto src =
                testsupport::gstLaunch(words("shmsrc socket-path=" + socket + " is-live=true ! " +
                                             kCaps + " ! fakesink sync=false"),
                                       {});
            sleepSeconds(1.5);
            if (sink->running() && src->running()) {
                a.shmTotal = cpuPerFrameUs({sink->pid(), src->pid()}, seconds);
                a.shmTransport = *a.shmTotal - producer;
                std::printf(
                    "anchors: GStreamer shmsink -> shmsrc: %.1f us/frame both processes, %.1f "
                    "without the producer\n",
                    *a.shmTotal, *a.shmTransport);
            } else {
                std::printf("anchors: the GStreamer shm pair did not run:\n%s%s",
                            sink->stderrText().c_str(), src->stderrText().c_str());
            }
            src->kill(SIGINT);
            sink->kill(SIGINT);
            src->waitFor(5s);
            sink->waitFor(5s);
            std::filesystem::remove_all(dir);
        }
    }
    try {
        testsupport::PrivatePipeWire pw;
        const auto daemons = childrenNamed({"pipewire", "wireplumber"});
        auto producerProcess = testsupport::gstLaunch(
            words(std::string("videotestsrc is-live=true pattern=black ! ") + kCaps +
                  " ! pipewiresink mode=provide "
                  "stream-properties=props,media.class=Video/Source,media.role=Camera,"
                  "node.name=bench-anchor"),
            pw.env());
        if (!pw.waitForNode("bench-anchor")) throw std::runtime_error("no producer node");
        const auto consumerPipeline =
            words(std::string("pipewiresrc target-object=bench-anchor ! ") +
                  "video/x-raw,format=BGRA ! fakesink sync=false");
        auto consumer = testsupport::gstLaunch(consumerPipeline, pw.env());
        sleepSeconds(1.5);
        std::vector<pid_t> pair = daemons;
        pair.push_back(producerProcess->pid());
        pair.push_back(consumer->pid());
        // One window for the pair, the daemons' share of it read on its own.
        const std::int64_t daemons0 = cpuNs(daemons);
        a.pwTotal = cpuPerFrameUs(pair, seconds);
        const double daemonsOne = double(cpuNs(daemons) - daemons0) / 1e3 / (seconds * 30);
        a.pwTransport = *a.pwTotal - producer;
        std::printf(
            "anchors: PipeWire pipewiresink -> pipewiresrc (with the session's daemons): %.1f "
            "us/frame, %.1f without the producer\n",
            *a.pwTotal, *a.pwTransport);
        // A second consumer: its own process and what it adds to the session's daemons (the
        // producer's and first consumer's noise stays out of the difference).
        auto second = testsupport::gstLaunch(consumerPipeline, pw.env());
        sleepSeconds(1.5);
        const std::int64_t daemons1 = cpuNs(daemons);
        const double secondUs = cpuPerFrameUs({second->pid()}, seconds);
        const double daemonsTwo = double(cpuNs(daemons) - daemons1) / 1e3 / (seconds * 30);
        a.pwExtraConsumer = secondUs + daemonsTwo - daemonsOne;
        std::printf(
            "anchors: one more pipewiresrc consumer: %.1f us/frame (its process %.1f, the "
            "daemons %.1f -> %.1f)\n",
            *a.pwExtraConsumer, secondUs, daemonsOne, daemonsTwo);
        for (auto* p : {second.get(), consumer.get(), producerProcess.get()}) p->kill(SIGINT);
        for (auto* p : {second.get(), consumer.get(), producerProcess.get()}) p->waitFor(5s);
    } catch (const std::exception& e) {
        std::printf("anchors: no PipeWire pair (%s)\n", e.what());
    }
    return a;
}

// ---- Our figures
// ---------------------------------------------------------------------------------

struct Settings {
    double rateSeconds = 15;
    int latencyFrames = 150;
    double cpuSeconds = 10;
    double windowSeconds = 6;
    double memorySeconds = 20;
    bool anchors = true;
};

void benchRate(const testsupport::PrivateDaemon& daemon, const Settings& settings) {
    auto bridge = startBridge(daemon);
    if (!bridge->waitForStdoutLine("{\"ready\":true}", 10s)) {
        std::printf("rate: feedbridge did not get ready: %s\n", bridge->stdoutText().c_str());
        return;
    }
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        FrameFeeder feeder(*bridge);
        for (std::uint64_t n = 0; !stop.load() && feeder.write(n) >= 0; ++n) {
        }
        bridge->closeStdin();
    });
    // Measured from the first acknowledgement, so that start-up does not count.
    testsupport::waitUntil([&] { return ackCount(*bridge) >= 1; }, 10s);
    const auto start = std::chrono::steady_clock::now();
    const std::size_t first = ackCount(*bridge);
    sleepSeconds(settings.rateSeconds);
    const std::size_t last = ackCount(*bridge);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop.store(true);
    writer.join();
    bridge->waitFor(10s);
    const double fps = double(last - first) / elapsed;
    std::printf("rate: fed as fast as feedbridge reads, %.2f acknowledged fps over %.1f s\n", fps,
                elapsed);
    row("acknowledged rate, fed as fast as feedbridge reads", fmt("%.2f fps", fps), "30 fps",
        fps / 30.0);
    // The sink stream asks for the next buffer one period after it received the last one; what the
    // cycle takes beyond that period is the delayed request's lateness, the request's answer and
    // the answer's way to the main queue. 0.99 x 30 fps leaves 0.337 ms for all of it.
    if (fps > 0) {
        const double beyond = 1e9 / fps - double(Period);
        const double allowed = 1e9 / (0.99 * 30) - double(Period);
        row("sink cycle beyond the period (1/rate - 33.33 ms)", fmt("%.3f ms", ms(beyond)),
            fmt("%.3f ms (what 0.99 x 30 fps allows)", ms(allowed)), beyond / allowed);
    }
}

// Delayed tasks on this process's main queue, each asked for one period after the last ran (as
// the sink stream asks for its next buffer): lateness against the time each was due, next to the
// bare timerfd measured over the same seconds.
void benchDelayedTasks(double seconds) {
    struct Chain {
        std::vector<double> lateness;
        std::int64_t due = 0;
        int left = 0;
        void next() {
            due = hostNowNS() + Period;
            dispatch::after(dispatch::Time(due), dispatch::getMainQueue(), [this] {
                lateness.push_back(double(hostNowNS() - due));
                if (--left > 0) {
                    next();
                } else {
                    cf::runLoopStop();
                }
            });
        }
    } chain;
    chain.left = int(seconds * 30);
    TimerfdProbe probe;
    probe.start(seconds);
    chain.next();
    cf::runLoopRun();
    const Percentiles reference = probe.finish();
    const Percentiles p = percentiles(chain.lateness);
    std::printf(
        "delayed tasks: lateness median %.3f ms, p99 %.3f ms (n=%zu); bare timerfd median "
        "%.3f ms, p99 %.3f ms\n",
        ms(p.median), ms(p.p99), p.count, ms(reference.median), ms(reference.p99));
    row("delayed task lateness, median", fmt("%.3f ms", ms(p.median)),
        fmt("bare timerfd median %.3f ms", ms(reference.median)), p.median / reference.median);
}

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

void benchLatency(const testsupport::PrivateDaemon& daemon, const Camera& camera,
                  const Settings& settings) {
    StampReader reader(camera);
    auto bridge = startBridge(daemon);
    if (!bridge->waitForStdoutLine("{\"ready\":true}", 10s)) {
        std::printf("latency: feedbridge did not get ready\n");
        return;
    }
    const auto written = feedPaced(*bridge, settings.latencyFrames, 1'000'000);
    bridge->closeStdin();
    bridge->waitFor(10s);
    std::this_thread::sleep_for(200ms);
    const auto arrivals = reader.arrivals();
    std::vector<double> latency;
    for (const auto& [number, at] : written) {
        if (const auto found = arrivals.find(number); found != arrivals.end()) {
            latency.push_back(double(found->second - at));
        }
    }
    const Percentiles p = percentiles(latency);
    const double period = double(Period);
    std::printf(
        "latency: last byte written -> reader has the picture (%zu of %zu frames seen): median "
        "%.2f ms (%.2f periods), p99 %.2f ms (%.2f periods), max %.2f ms\n",
        latency.size(), written.size(), ms(p.median), p.median / period, ms(p.p99), p.p99 / period,
        ms(p.max));
}

void benchCpu(testsupport::PrivateDaemon& daemon, Process& camera, const Settings& settings,
              double coldCopy, const Anchors& anchors) {
    auto reader = startReader(daemon);
    auto bridge = startBridge(daemon);
    if (!bridge->waitForStdoutLine("{\"ready\":true}", 10s)) {
        std::printf("cpu: feedbridge did not get ready\n");
        return;
    }
    std::this_thread::sleep_for(500ms);
    const int frames = int(settings.cpuSeconds * 30);
    const std::vector<std::pair<const char*, pid_t>> processes = {{"feedbridge", bridge->pid()},
                                                                  {"hostosd", daemon.pid()},
                                                                  {"vcamext", camera.pid()},
                                                                  {"hostos-read", reader->pid()}};
    std::vector<std::int64_t> before;
    for (const auto& [name, pid] : processes) before.push_back(testsupport::onCpuNanoseconds(pid));
    const std::size_t acksBefore = ackCount(*bridge);
    feedPaced(*bridge, frames, 2'000'000);
    // Let the last frame be taken before the figures are read.
    testsupport::waitUntil([&] { return ackCount(*bridge) >= acksBefore + std::size_t(frames); },
                           2s);
    std::vector<std::int64_t> after;
    for (const auto& [name, pid] : processes) after.push_back(testsupport::onCpuNanoseconds(pid));
    const double acked = double(ackCount(*bridge) - acksBefore);
    std::printf("cpu: per frame at the camera's pace (%.0f frames acknowledged, one reader):\n",
                acked);
    double total = 0;
    for (std::size_t i = 0; i < processes.size(); ++i) {
        const double us = double(after[i] - before[i]) / 1e3 / acked;
        total += us;
        std::printf("  %-12s %8.1f us\n", processes[i].first, us);
    }
    bridge->closeStdin();
    bridge->waitFor(10s);
    reader->kill(SIGINT);
    reader->waitFor(10s);
    row("whole pipeline CPU per frame (4 processes)", fmt("%.0f us", total),
        fmt("one cold frame copy %.0f us", coldCopy), total / coldCopy);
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
    if (!anchors.pwTransport && !anchors.shmTransport) {
        row("transport cost per frame, producer excluded", fmt("%.0f us", transport),
            fmt("one cold frame copy %.0f us", coldCopy), transport / coldCopy);
    }
}

// Tick lateness at a logging reader over `seconds`, with the timerfd reference alongside; the
// lateness p99 in nanoseconds (and the reference's).
struct TickFigures {
    Percentiles reader, timerfd;
};

TickFigures tickLateness(const testsupport::PrivateDaemon& daemon, double seconds,
                         const std::string& log) {
    auto reader = startReader(daemon, log);
    testsupport::waitUntil([&] { return std::filesystem::exists(log); }, 10s);
    sleepSeconds(0.5);
    TimerfdProbe probe;
    probe.start(seconds);
    sleepSeconds(seconds);
    TickFigures f;
    f.timerfd = probe.finish();
    reader->kill(SIGINT);
    reader->waitFor(10s);
    std::vector<double> late;
    for (const auto& [at, l] : arrivalLateness(readLog(log))) late.push_back(l);
    f.reader = percentiles(late);
    return f;
}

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
    const std::int64_t shared0 = cpuNs(shared);
    const double addedUs = cpuPerFrameUs(added, settings.windowSeconds);
    const double withExtra = double(cpuNs(shared) - shared0) / 1e3 / (settings.windowSeconds * 30);
    const double perReader = (addedUs + withExtra - base) / extra;
    std::printf(
        "readers: hostosd + vcamext %.1f us/frame with one reader, %.1f with %d more; "
        "the %d readers' own %.1f us/frame\n",
        base, withExtra, extra, extra, addedUs);
    row("CPU per extra reader per frame (daemon + reader)", fmt("%.0f us", perReader),
        anchors.pwExtraConsumer ? fmt("one more pipewiresrc %.0f us", *anchors.pwExtraConsumer)
                                : std::string("60 us (target)"),
        perReader / (anchors.pwExtraConsumer ? *anchors.pwExtraConsumer : 60.0));

    // 64 readers and the writer: the daemon's CPU and the ticks one of them sees.
    while (readers.size() < 63) readers.push_back(startReader(daemon));
    sleepSeconds(2.0);
    const double daemonUs = cpuPerFrameUs({daemon.pid()}, settings.windowSeconds);
    const TickFigures loaded =
        tickLateness(daemon, settings.windowSeconds, daemon.runtimeDir() + "/ticks-64.jsonl");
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

// The worst tick lateness at a reader in the second after each of a few writers connects.
void benchWriterConnects(const testsupport::PrivateDaemon& daemon, const TickFigures& idle) {
    const std::string log = daemon.runtimeDir() + "/ticks-connect.jsonl";
    auto reader = startReader(daemon, log);
    testsupport::waitUntil([&] { return std::filesystem::exists(log); }, 10s);
    sleepSeconds(1.0);
    std::vector<std::int64_t> connects;
    for (int i = 0; i < 5; ++i) {
        connects.push_back(hostNowNS());
        {
            auto bridge = startBridge(daemon);
            bridge->waitForStdoutLine("{\"ready\":true}", 10s);
            feedPaced(*bridge, 5, 4'000'000 + std::uint64_t(i) * 100);
            bridge->closeStdin();
            bridge->waitFor(10s);
        }
        sleepSeconds(0.7);
    }
    reader->kill(SIGINT);
    reader->waitFor(10s);
    // The worst arrival, and where its lateness arose: at the camera's tick (its pts against the
    // pts grid) or on the way from the camera to the reader; and the camera's worst tick.
    const auto frames = readLog(log);
    std::vector<std::pair<std::int64_t, std::int64_t>> ticks;
    for (const auto& [pts, arrival] : frames) ticks.emplace_back(pts, pts);
    const auto late = arrivalLateness(frames);
    const auto tickLate = arrivalLateness(ticks);
    double worst = 0, worstTick = 0, itsTick = 0, itsTransport = 0;
    for (std::size_t i = 0; i < late.size(); ++i) {
        const std::int64_t at = late[i].first;
        const bool afterConnect = std::any_of(connects.begin(), connects.end(), [&](auto c) {
            return at >= c && at < c + 1'000'000'000;
        });
        if (!afterConnect) continue;
        worstTick = std::max(worstTick, tickLate[i].second);
        if (late[i].second > worst) {
            worst = late[i].second;
            itsTick = tickLate[i].second;
            itsTransport = double(frames[i].second - frames[i].first);
        }
    }
    std::printf(
        "ticks: worst in the second after a writer connects (5 connects): %.3f ms at the reader "
        "(its tick %.3f ms late, camera -> reader %.3f ms); the camera's worst tick %.3f ms\n",
        ms(worst), ms(itsTick), ms(itsTransport), ms(worstTick));
    row("worst tick when a writer connects", fmt("%.3f ms", ms(worst)),
        fmt("idle reader p99 %.3f ms", ms(idle.reader.p99)), worst / idle.reader.p99);
    row("the camera's own worst tick when a writer connects", fmt("%.3f ms", ms(worstTick)),
        fmt("idle reader p99 %.3f ms", ms(idle.reader.p99)), worstTick / idle.reader.p99);
}

// Proportional set size in kB (smaps_rollup), 0 when the process is gone.
long pssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "Pss:") {
            in >> value;
            return value;
        }
        in.ignore(1 << 12, '\n');
    }
    return 0;
}

std::size_t fdCount(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

void benchMemory(testsupport::PrivateDaemon& daemon, Process& camera, double seconds) {
    PacedWriter writer(daemon);
    if (!writer.ready()) {
        std::printf("memory: feedbridge did not get ready\n");
        return;
    }
    std::vector<std::unique_ptr<Process>> readers;
    for (int i = 0; i < 8; ++i) readers.push_back(startReader(daemon));
    sleepSeconds(2.0);
    readers.front()->kill(SIGSTOP);  // the stalled reader: takes nothing from its socket
    sleepSeconds(2.0);
    std::vector<pid_t> pids = {writer.pid(), daemon.pid(), camera.pid()};
    for (auto& r : readers) pids.push_back(r->pid());
    const auto sample = [&](long* kb, std::size_t* fds) {
        *kb = 0;
        *fds = 0;
        for (pid_t p : pids) *kb += pssKb(p), *fds += fdCount(p);
    };
    const std::vector<std::string> names = {"feedbridge", "hostosd", "vcamext"};
    std::vector<long> startEach;
    for (pid_t p : pids) startEach.push_back(pssKb(p));
    long startKb = 0, endKb = 0, peakKb = 0;
    std::size_t startFds = 0, endFds = 0;
    sample(&startKb, &startFds);
    peakKb = startKb;
    const auto begin = std::chrono::steady_clock::now();
    const auto until = begin + std::chrono::duration<double>(seconds);
    double nextReport = 60;
    while (std::chrono::steady_clock::now() < until) {
        sleepSeconds(std::min(5.0, seconds / 4));
        long kb;
        std::size_t fds;
        sample(&kb, &fds);
        peakKb = std::max(peakKb, kb);
        // A long stream reports its course once a minute: growth, or a level reached once.
        const double at =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (seconds >= 120 && at >= nextReport) {
            std::printf("memory: at %.0f s, PSS of all processes %.1f MB, descriptors %zu\n", at,
                        double(kb) / 1024, fds);
            std::fflush(stdout);
            nextReport += 60;
        }
    }
    sample(&endKb, &endFds);
    for (std::size_t i = 0; i < pids.size(); ++i) {
        const long delta = pssKb(pids[i]) - startEach[i];
        if (delta > 256 || delta < -256) {
            std::printf("memory: %s%s changed by %+.1f MB\n",
                        i < names.size() ? names[i].c_str() : "reader ",
                        i < names.size() ? "" : std::to_string(i - names.size() + 1).c_str(),
                        double(delta) / 1024);
        }
    }
    stopAll(readers);
    std::printf(
        "memory: %.0f s, 8 readers one stalled: PSS of all processes %.1f MB at the start, "
        "%.1f MB at the end, peak %.1f MB; descriptors %zu -> %zu\n",
        seconds, double(startKb) / 1024, double(endKb) / 1024, double(peakKb) / 1024, startFds,
        endFds);
    row(fmt("memory over %.0f s, 8 readers one stalled (end)", seconds),
        fmt("%.1f MB", double(endKb) / 1024), fmt("start %.1f MB", double(startKb) / 1024),
        double(endKb) / double(startKb));
}

}  // namespace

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
        else if (arg == "--long")
            settings.memorySeconds = 600;
        else if (arg == "--no-anchors")
            settings.anchors = false;
        else {
            std::fprintf(stderr,
                         "usage: bench_pipeline [--rate-seconds S] [--latency-frames N] "
                         "[--cpu-seconds S] [--window-seconds S] [--memory-seconds S | --long] "
                         "[--no-anchors]\n");
            return 64;
        }
    }
    std::printf("pipeline benchmark: %ux%u BGRA, camera period %.3f ms\n", orvane::FrameWidth,
                orvane::FrameHeight, ms(double(Period)));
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
        Camera found;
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
        benchMemory(daemon, camera, settings.memorySeconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_pipeline: %s\n", e.what());
        return 1;
    }
    printSummary();
    return 0;
}
