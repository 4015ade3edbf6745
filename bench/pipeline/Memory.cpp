// The pipeline benchmark's memory: every process's proportional set size over a long stream, the
// surfaces each maps, and whether a frame was lost on the way.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "Measures.h"
#include "testsupport/Process.h"

namespace pipeline {

using namespace std::chrono_literals;

namespace {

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

// Distinct pixel surfaces the process maps (each a memfd of its own, however often mapped).
std::size_t surfaceCount(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string> inodes;
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("/memfd:hostos-pixels") == std::string::npos) continue;
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode;
        fields >> range >> perms >> offset >> device >> inode;
        inodes.insert(inode);
    }
    return inodes.size();
}

std::size_t fdCount(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

}  // namespace

void benchMemory(testsupport::PrivateDaemon& daemon, Process& camera, double seconds,
                 int readerCount) {
    PacedWriter writer(daemon);
    if (!writer.ready()) {
        std::printf("memory: feedbridge did not get ready\n");
        return;
    }
    // The first reader stalls; the second counts the frames it gets (its statistics keep a sample
    // per frame, so its memory grows with the stream by design and is left out of the sums); the
    // others keep nothing per frame.
    std::vector<std::unique_ptr<Process>> readers;
    const std::string stats = daemon.runtimeDir() + "/memory-counting-reader.json";
    for (int i = 0; i < readerCount; ++i)
        readers.push_back(startReader(daemon, {}, i == 1 ? stats : std::string()));
    sleepSeconds(2.0);
    readers.front()->kill(SIGSTOP);  // the stalled reader: takes nothing from its socket
    sleepSeconds(2.0);
    std::vector<pid_t> pids = {writer.pid(), daemon.pid(), camera.pid()};
    std::vector<std::string> names = {"feedbridge", "hostosd", "vcamext"};
    for (std::size_t i = 0; i < readers.size(); ++i) {
        if (i == 1) continue;
        pids.push_back(readers[i]->pid());
        names.push_back("reader " + std::to_string(i + 1));
    }
    struct Sample {
        long kb = 0;
        std::size_t fds = 0;
        std::size_t writerSurfaces = 0, cameraSurfaces = 0, mostAtAReader = 0;
    };
    const auto sample = [&] {
        Sample s;
        for (pid_t p : pids) s.kb += pssKb(p), s.fds += fdCount(p);
        s.writerSurfaces = surfaceCount(writer.pid());
        s.cameraSurfaces = surfaceCount(camera.pid());
        for (std::size_t i = 3; i < pids.size(); ++i)
            s.mostAtAReader = std::max(s.mostAtAReader, surfaceCount(pids[i]));
        return s;
    };
    const auto surfaces = [](const Sample& s) {
        char text[128];
        std::snprintf(text, sizeof text,
                      "surfaces mapped: feedbridge %zu, vcamext %zu, a reader at most %zu",
                      s.writerSurfaces, s.cameraSurfaces, s.mostAtAReader);
        return std::string(text);
    };
    std::vector<long> startEach;
    for (pid_t p : pids) startEach.push_back(pssKb(p));
    const Sample start = sample();
    const std::uint64_t writtenAtStart = writer.written();
    long peakKb = start.kb;
    const auto begin = std::chrono::steady_clock::now();
    const auto until = begin + std::chrono::duration<double>(seconds);
    double nextReport = 60;
    while (std::chrono::steady_clock::now() < until) {
        sleepSeconds(std::min(5.0, seconds / 4));
        const Sample now = sample();
        peakKb = std::max(peakKb, now.kb);
        // A long stream reports its course once a minute: growth, or a level reached once.
        const double at =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (seconds >= 120 && at >= nextReport) {
            std::printf("memory: at %.0f s, PSS of all processes %.1f MB, descriptors %zu, %s\n",
                        at, double(now.kb) / 1024, now.fds, surfaces(now).c_str());
            std::fflush(stdout);
            nextReport += 60;
        }
    }
    const Sample end = sample();
    for (std::size_t i = 0; i < pids.size(); ++i) {
        const long delta = pssKb(pids[i]) - startEach[i];
        if (delta > 256 || delta < -256) {
            std::printf("memory: %s changed by %+.1f MB\n", names[i].c_str(), double(delta) / 1024);
        }
    }
    // Lost frames: written but never acknowledged (beyond what the pipe still holds), and ticks
    // a reader that kept reading missed.
    const std::uint64_t written = writer.written();
    const std::size_t acknowledged = writer.acknowledged();
    stopAll(readers);
    std::ifstream in(stats);
    const nlohmann::json counted = nlohmann::json::parse(in, nullptr, false);
    if (counted.is_discarded()) std::printf("memory: the counting reader left no statistics\n");
    const auto frames = counted.is_discarded() ? 0 : counted.value("frames", std::uint64_t{0});
    const auto missed = counted.is_discarded() ? 0 : counted.value("missedTicks", std::uint64_t{0});
    std::printf(
        "memory: %.0f s, %d readers one stalled: PSS of all processes but the counting reader %.1f "
        "MB at the start, "
        "%.1f MB at the end, peak %.1f MB; descriptors %zu -> %zu\n"
        "memory: at the start %s; at the end %s\n"
        "memory: feedbridge took %llu frames (%llu over the stream), acknowledged %zu, %llu still "
        "in its pipe or queue; the counting reader got %llu frames and missed %llu ticks\n",
        seconds, readerCount, double(start.kb) / 1024, double(end.kb) / 1024, double(peakKb) / 1024,
        start.fds, end.fds, surfaces(start).c_str(), surfaces(end).c_str(),
        static_cast<unsigned long long>(written),
        static_cast<unsigned long long>(written - writtenAtStart), acknowledged,
        static_cast<unsigned long long>(written - std::min<std::uint64_t>(written, acknowledged)),
        static_cast<unsigned long long>(frames), static_cast<unsigned long long>(missed));
    row(fmt("memory over %.0f s, ", seconds) + std::to_string(readerCount) +
            " readers one stalled (end)",
        fmt("%.1f MB", double(end.kb) / 1024), fmt("start %.1f MB", double(start.kb) / 1024),
        double(end.kb) / double(start.kb));
}

}  // namespace pipeline
