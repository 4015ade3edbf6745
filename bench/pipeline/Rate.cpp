// The pipeline benchmark's rate: feedbridge fed as fast as it reads, and delayed tasks' lateness.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Measures.h"
#include "hostos/cf.h"
#include "hostos/dispatch.h"
#include "testsupport/Process.h"

namespace pipeline {

using namespace std::chrono_literals;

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
    // Timed from one acknowledgement to one a whole number of frames later, each taken as its line
    // arrives: a count over a window would round the rate to one frame per window (0.1 fps over
    // 10 s), coarser than the 0.5 % the figure is judged on. Start-up does not count.
    const auto acknowledged = [&](std::size_t n) {
        bridge->waitForOutput(
            [&](const std::string& out, const std::string&) {
                std::size_t count = 0;
                for (std::size_t at = out.find("{\"ack\":"); at != std::string::npos;
                     at = out.find("{\"ack\":", at + 1)) {
                    ++count;
                }
                return count >= n;
            },
            std::chrono::milliseconds(std::int64_t(settings.rateSeconds * 2000) + 10'000));
        return std::chrono::steady_clock::now();
    };
    const std::size_t first = 2;
    const auto start = acknowledged(first);
    const std::size_t last = first + std::size_t(std::max(1.0, settings.rateSeconds * 30));
    const double elapsed = std::chrono::duration<double>(acknowledged(last) - start).count();
    const std::size_t got = ackCount(*bridge);
    stop.store(true);
    writer.join();
    bridge->waitFor(10s);
    if (got < last) {
        std::printf("rate: feedbridge acknowledged %zu frames, not the %zu timed\n", got, last);
        return;
    }
    const double fps = double(last - first) / elapsed;
    std::printf("rate: fed as fast as feedbridge reads, %.3f acknowledged fps over %.1f s\n", fps,
                elapsed);
    row("acknowledged rate, fed as fast as feedbridge reads", fmt("%.3f fps", fps), "30 fps",
        fps / 30.0);
    // The sink stream asks for the next buffer one period after it received the last one; what the
    // cycle takes beyond that period is the delayed request's lateness, the request's answer and
    // the answer's way to the main queue. 0.995 x 30 fps leaves 0.168 ms for all of it.
    if (fps > 0) {
        const double beyond = 1e9 / fps - double(kPeriod);
        const double allowed = 1e9 / (0.995 * 30) - double(kPeriod);
        row("sink cycle beyond the period (1/rate - 33.33 ms)", fmt("%.3f ms", ms(beyond)),
            fmt("%.3f ms (what 0.995 x 30 fps allows)", ms(allowed)), beyond / allowed);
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
            due = hostNowNS() + kPeriod;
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

}  // namespace pipeline
