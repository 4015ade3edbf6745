// The same-run references of the pipeline benchmark: the bare timerfd and the two pairs.
#include "References.h"

#include <signal.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "testsupport/Paths.h"
#include "testsupport/PrivatePipeWire.h"
#include "testsupport/Process.h"

namespace pipeline {

using namespace std::chrono_literals;

// The new thread alone appends to lateness_ and no lock guards the vector, so the samples may be
// read only after finish() has joined it. The duration is captured by value because the thread
// goes on after this call returns.
void TimerfdProbe::start(double seconds) {
    thread_ = std::thread([this, seconds] {
        const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // The first deadline lies one period ahead, so the first expiry is waited for like the
        // later ones instead of being already past when armed.
        const std::int64_t start = std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec + kPeriod;
        // The product is cut to a whole number: 10 s gives 300 expiries, anything under a
        // thirtieth of a second gives none.
        const auto ticks = std::int64_t(seconds * 30);
        for (std::int64_t k = 0; k < ticks; ++k) {
            // Each deadline is counted from the start and not from the last wake-up, so one late
            // expiry does not push back those after it.
            const std::int64_t due = start + k * kPeriod;
            itimerspec when{};
            // The interval stays zero, so the timer fires once per arming. The deadline is split
            // because the nanosecond part must stay below one second: 5'033'333'333 becomes 5 s
            // and 33'333'333 ns.
            when.it_value = {time_t(due / 1'000'000'000), long(due % 1'000'000'000)};
            ::timerfd_settime(fd, TFD_TIMER_ABSTIME, &when, nullptr);
            std::uint64_t expirations = 0;
            // The read blocks until the deadline passes and then yields an eight-byte count. A
            // failed read ends the probe early, with the samples taken so far.
            if (::read(fd, &expirations, sizeof expirations) != sizeof expirations) break;
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            lateness_.push_back(
                double(std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec - due));
        }
        ::close(fd);
    });
}

// The join must come before the samples are read. The check on joinable() lets this be called when
// no probe was started, or a second time.
Percentiles TimerfdProbe::finish() {
    if (thread_.joinable()) thread_.join();
    return percentiles(lateness_);
}

namespace {

// Shared by the lone producer and both pairs, so that the subtraction of the producer's cost
// compares equal work: 1280 x 720 x 4 = 3'686'400 bytes a frame.
const char* const kCaps = "video/x-raw,format=BGRA,width=1280,height=720,framerate=30/1";

// Splits at whitespace and knows no quoting, so no argument may contain a space. Each "!" of a
// pipeline must stand between spaces to become an argument of its own.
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
    // With the error code passed in, a /proc that cannot be opened gives an empty loop instead of
    // an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and this read; its text is then empty and the
        // parenthesis check below skips it.
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        // The command name stands in parentheses and may itself hold spaces or a closing one, so
        // the last ")" ends it: "42 (a) b) S 7" gives "a) b".
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        // The parent check keeps out daemons of the same name that belong to another session on
        // the machine.
        if (ppid == ::getpid() && std::find(names.begin(), names.end(), comm) != names.end())
            out.push_back(pid_t(std::stoi(name)));
    }
    return out;
}

// The GStreamer producer alone: the same live test picture into a fakesink.
double producerAloneUs(const testsupport::Env& env, double seconds) {
    auto alone =
        testsupport::gstLaunch(words(std::string("videotestsrc is-live=true pattern=black ! ") +
                                     kCaps + " ! fakesink sync=true"),
                               env);
    // Start-up work is left out of the window by letting the pipeline run for a second first.
    sleepSeconds(1.0);
    const double us = cpuPerFrameUs({alone->pid()}, seconds);
    alone->kill(SIGINT);
    alone->waitFor(5s);
    return us;
}

}  // namespace

// The producer is measured first because both pairs subtract its cost to leave the transport: 900
// us for a pair and 300 us for the producer give 600 us.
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
        // mkdtemp writes the final name over the X's, so this has to be a writable array. If it
        // fails, only the shm pair is skipped.
        char dir[] = "/tmp/bench-shm-XXXXXX";
        if (::mkdtemp(dir) != nullptr) {
            const std::string socket = std::string(dir) + "/socket";
            auto sink = testsupport::gstLaunch(
                words(std::string("videotestsrc is-live=true pattern=black ! ") + kCaps +
                      " ! shmsink socket-path=" + socket +
                      " shm-size=67108864 wait-for-connection=true sync=true"),
                {});
            // shmsrc connects to this socket, so it is started after shmsink has had up to 5 s to
            // create it.
            testsupport::waitUntil([&] { return std::filesystem::exists(socket); }, 5s);
            auto src =
                testsupport::gstLaunch(words("shmsrc socket-path=" + socket + " is-live=true ! " +
                                             kCaps + " ! fakesink sync=false"),
                                       {});
            sleepSeconds(1.5);
            // CPU time means something here only while both ends live; otherwise the figures stay
            // empty and both error outputs are printed.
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
    // A session that cannot start or a producer that never shows its node ends up in the handler
    // below, so the shm figures already in the result still reach the caller.
    try {
        testsupport::PrivatePipeWire pw;
        const auto daemons = childrenNamed({"pipewire", "wireplumber"});
        auto producerProcess = testsupport::gstLaunch(
            words(std::string("videotestsrc is-live=true pattern=black ! ") + kCaps +
                  " ! pipewiresink mode=provide "
                  "stream-properties=props,media.class=Video/Source,media.role=Camera,"
                  "node.name=bench-anchor"),
            pw.env());
        // The consumer names its target, so the node has to exist before the consumer is launched.
        if (!pw.waitForNode("bench-anchor")) throw std::runtime_error("no producer node");
        const auto consumerPipeline =
            words(std::string("pipewiresrc target-object=bench-anchor ! ") +
                  "video/x-raw,format=BGRA ! fakesink sync=false");
        auto consumer = testsupport::gstLaunch(consumerPipeline, pw.env());
        sleepSeconds(1.5);
        // The daemons' CPU time counts towards the pair, as the session they run is part of the
        // road.
        std::vector<pid_t> pair = daemons;
        pair.push_back(producerProcess->pid());
        pair.push_back(consumer->pid());
        // One window for the pair, the daemons' share of it read on its own.
        const std::int64_t daemons0 = cpuNs(daemons);
        a.pwTotal = cpuPerFrameUs(pair, seconds);
        // Nanoseconds to microseconds, then per frame: 60'000'000 ns over 10 s is 60'000 us for
        // 300 frames, 200 us each.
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
        // With 150 us for the second process and daemons that went from 200 to 260 us, one more
        // consumer costs 210 us.
        a.pwExtraConsumer = secondUs + daemonsTwo - daemonsOne;
        std::printf(
            "anchors: one more pipewiresrc consumer: %.1f us/frame (its process %.1f, the "
            "daemons %.1f -> %.1f)\n",
            *a.pwExtraConsumer, secondUs, daemonsOne, daemonsTwo);
        // All three are signalled before any is waited for, so they wind down together, the
        // consumers being told first.
        for (auto* p : {second.get(), consumer.get(), producerProcess.get()}) p->kill(SIGINT);
        for (auto* p : {second.get(), consumer.get(), producerProcess.get()}) p->waitFor(5s);
    } catch (const std::exception& e) {
        std::printf("anchors: no PipeWire pair (%s)\n", e.what());
    }
    return a;
}

}  // namespace pipeline
