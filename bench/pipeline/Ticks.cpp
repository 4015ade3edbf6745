// The pipeline benchmark's ticks: lateness at a reader, idle and when writers connect.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "Measures.h"
#include "testsupport/Process.h"

namespace pipeline {

using namespace std::chrono_literals;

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

}  // namespace pipeline
