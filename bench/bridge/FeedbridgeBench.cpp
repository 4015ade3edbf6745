// bench_feedbridge: feedbridge stream as a real process on a private daemon, against the
// platform's test extension. Frames per second and CPU time per frame (feedbridge, daemon,
// extension) when the camera takes every buffer at once; then CPU per frame at the camera's pace
// (the consumer asks again 33 ms after each buffer). Each CPU figure is also given as a ratio to
// one cache-cold frame copy measured in the same run.
//
// Usage: bench_feedbridge [frames for the fast run, default 600]
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/FrameStream.h"
#include "common/FrameCopy.h"
#include "common/Geometry.h"
#include "common/Identifiers.h"
#include "testsupport/Paths.h"
#include "testsupport/PrivateDaemon.h"
#include "testsupport/Process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// CPU time in ns that all threads of `pid` have spent so far (sum of the tasks' schedstat).
double cpuNs(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    double total = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream file(dir + "/" + e->d_name + "/schedstat");
            double ns = 0;
            if (file >> ns) total += ns;
        }
        ::closedir(d);
    }
    return total;
}

struct Figures {
    double framesPerSecond = 0;
    double bridgeUs = 0, daemonUs = 0, extensionUs = 0;  // CPU per frame
};

Figures run(int frames, std::vector<std::string> extensionArgs) {
    testsupport::PrivateDaemon daemon;
    extensionArgs.insert(extensionArgs.begin(), {"--uid", std::string(orvane::CameraIdentifier)});
    testsupport::Process extension(testsupport::binPath("hostos-test-extension"), extensionArgs,
                                   daemon.env());
    if (!extension.waitForStdoutLine("ready", 10s)) std::abort();

    testsupport::ProcessOptions options;
    options.args = {"stream"};
    options.env = daemon.env();
    options.stdinPipe = true;
    testsupport::Process bridge(testsupport::binPath("feedbridge"), options);
    if (!bridge.waitForStdoutLine(R"({"ready":true})", 10s)) std::abort();

    std::string one(orvane::kFrameHeaderBytes + orvane::kFrameBytes, '\x40');
    const double bridge0 = cpuNs(bridge.pid()), daemon0 = cpuNs(daemon.pid()),
                 extension0 = cpuNs(extension.pid());
    const auto start = Clock::now();
    std::thread writer([&] {
        for (int i = 0; i < frames; ++i) {
            const auto header = orvane::encodeHeader(static_cast<std::uint64_t>(i));
            std::memcpy(one.data(), header.data(), header.size());
            if (!bridge.writeStdin(one)) std::abort();
        }
    });
    const bool acked =
        bridge.waitForStdoutLine("{\"ack\":" + std::to_string(frames - 1) + "}", 600s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Figures f;
    f.framesPerSecond = frames / seconds;
    f.bridgeUs = (cpuNs(bridge.pid()) - bridge0) / frames / 1e3;
    f.daemonUs = (cpuNs(daemon.pid()) - daemon0) / frames / 1e3;
    f.extensionUs = (cpuNs(extension.pid()) - extension0) / frames / 1e3;
    writer.join();
    bridge.closeStdin();
    const auto status = bridge.waitFor(10s);
    if (!acked || !status || !status->exitedWith(0)) {
        std::fprintf(stderr, "feedbridge failed: %s\n", bridge.stdoutText().c_str());
        std::exit(1);
    }
    return f;
}

void print(const char* name, const Figures& f, double cold) {
    std::printf("%-18s %9.1f %9.1f %5.2fx %9.1f %5.2fx %9.1f %5.2fx %9.1f %5.2fx\n", name,
                f.framesPerSecond, f.bridgeUs, f.bridgeUs / cold, f.daemonUs, f.daemonUs / cold,
                f.extensionUs, f.extensionUs / cold, f.bridgeUs + f.daemonUs + f.extensionUs,
                (f.bridgeUs + f.daemonUs + f.extensionUs) / cold);
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(2, std::atoi(argv[1])) : 600;
    const double cold = bench::coldFrameCopyMicroseconds();
    std::printf(
        "feedbridge stream against hostos-test-extension: CPU time per frame in us and as a "
        "ratio to one cold frame copy (%zu bytes, %.1f us)\n",
        orvane::kFrameBytes, cold);
    std::printf("%-18s %9s %16s %16s %16s %16s\n", "consumer", "frames/s", "feedbridge", "daemon",
                "extension", "all three");
    print("takes at once", run(frames, {}), cold);
    print("asks every 33 ms", run(90, {"--consume-delay-ms", "33"}), cold);
    return 0;
}
