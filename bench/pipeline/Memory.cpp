// The pipeline benchmark's memory: every process's proportional set size over a long stream.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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

std::size_t fdCount(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

}  // namespace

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

}  // namespace pipeline
