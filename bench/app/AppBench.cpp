// bench_app: CPU time per frame of the desktop application streaming into the camera, next to
// orvane-framewriter streaming the same source into the same camera in the same run (both paced
// at 30 fps into the bundle's feedbridge; each program's own CPU, feedbridge not counted):
//   pattern  the numbered test picture
//   h264     a 1280x720 30 fps H.264 file, played again and again
// and the preview's extra CPU per shown frame: the application streaming the test picture with
// its window shown (offscreen platform, the preview reading the camera back) minus with it
// hidden, per frame, next to one cold 1280x720 BGRA frame copy. Three runs each; ranges.
//
// Usage: bench_app [seconds measured per run, default 8]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../common/FrameCopy.h"
#include "testsupport/CpuTime.h"
#include "testsupport/Paths.h"
#include "testsupport/PrivateDaemon.h"
#include "testsupport/Process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kMacOS = ORVANE_APP_BUNDLE "/Contents/MacOS";

// A child with its environment; stdin and stdout as given (-1: /dev/null).
pid_t spawn(const std::vector<std::string>& argv, const testsupport::Env& env, int in, int out) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(in >= 0 ? in : null, STDIN_FILENO);
    ::dup2(out >= 0 ? out : null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
}

void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// CPU ms per frame of `pid` over `seconds`, after a second of warming up; frames are the camera's
// 30 a second.
double cpuPerFrame(pid_t pid, double seconds) {
    std::this_thread::sleep_for(1500ms);
    const double before = testsupport::cpuTime(pid).total();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double after = testsupport::cpuTime(pid).total();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return (after - before) * 1e3 / (elapsed * 30);
}

// orvane-framewriter ARGS | feedbridge stream: the writer's CPU per frame.
double framewriter(const std::vector<std::string>& args, const testsupport::Env& env,
                   double seconds) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) std::exit(1);
    std::vector<std::string> argv{testsupport::binPath("orvane-framewriter")};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t writer = spawn(argv, env, -1, pipe[1]);
    const pid_t bridge = spawn({kMacOS + "/feedbridge", "stream"}, env, pipe[0], -1);
    ::close(pipe[0]);
    ::close(pipe[1]);
    const double ms = cpuPerFrame(writer, seconds);
    stop(writer);
    stop(bridge);
    return ms;
}

double application(const std::vector<std::string>& args, const testsupport::Env& env,
                   double seconds) {
    std::vector<std::string> argv{kMacOS + "/orvane-camera", "--start"};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t app = spawn(argv, env, -1, -1);
    const double ms = cpuPerFrame(app, seconds);
    stop(app);
    return ms;
}

std::string range(std::vector<double> v, const char* format) {
    std::sort(v.begin(), v.end());
    char text[64];
    char low[24], high[24];
    std::snprintf(low, sizeof low, format, v.front());
    std::snprintf(high, sizeof high, format, v.back());
    std::snprintf(text, sizeof text, "%s to %s", low, high);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 8.0;
    const fs::path dir = fs::temp_directory_path() / ("bench_app." + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string video = (dir / "720p.mp4").string();
    const std::string make =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 "
        "-t 10 -c:v libx264 -pix_fmt yuv420p " +
        video;
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "bench_app: ffmpeg could not make the H.264 file\n");
        return 1;
    }
    testsupport::PrivateDaemon daemon(testsupport::Env{
        {"HOSTOS_TRUST_ANCHORS", ORVANE_TEST_TRUST_ANCHORS}, {"HOSTOS_AUTO_APPROVE", "1"}});
    testsupport::Env env = daemon.env();
    env.emplace_back("HOSTOS_STATE_DIR", daemon.stateDir());
    env.emplace_back("QT_QPA_PLATFORM", "offscreen");
    env.emplace_back("XDG_CONFIG_HOME", (dir / "config").string());
    testsupport::Process activate(kMacOS + "/extmanager", {"activate"}, env);
    if (const auto s = activate.waitFor(30s); !s || !s->exitedWith(0)) {
        std::fprintf(stderr, "bench_app: extmanager activate failed: %s\n",
                     activate.stdoutText().c_str());
        return 1;
    }
    // A reader keeps the camera's clock running, as a video application does.
    testsupport::Process reader(testsupport::binPath("hostos-read"),
                                {"--seconds", "100000", "--quiet"}, env);

    std::vector<double> appPattern, fwPattern, appVideo, fwVideo, shown, hidden;
    for (int run = 0; run < 3; ++run) {
        appPattern.push_back(application({"--hidden", "--source", "test-pattern"}, env, seconds));
        fwPattern.push_back(framewriter({"--pattern", "100000", "--fps", "30"}, env, seconds));
        appVideo.push_back(application({"--hidden", "--source", video}, env, seconds));
        fwVideo.push_back(framewriter({"--loop", video}, env, seconds));
        hidden.push_back(appPattern.back());
        shown.push_back(application({"--source", "test-pattern"}, env, seconds));
    }
    const double copyMs = bench::coldFrameCopyMicroseconds() / 1e3;
    std::vector<double> ratioPattern, ratioVideo, preview, previewCopies;
    for (int run = 0; run < 3; ++run) {
        ratioPattern.push_back(appPattern[run] / fwPattern[run]);
        ratioVideo.push_back(appVideo[run] / fwVideo[run]);
        preview.push_back(shown[run] - hidden[run]);
        previewCopies.push_back((shown[run] - hidden[run]) / copyMs);
    }
    std::printf("CPU per frame, ms (three runs, %.0f s each, 30 fps into the camera)\n", seconds);
    std::printf("  test picture  orvane-camera %s, orvane-framewriter %s: %s x (target <= 1.2)\n",
                range(appPattern, "%.3f").c_str(), range(fwPattern, "%.3f").c_str(),
                range(ratioPattern, "%.2f").c_str());
    std::printf("  720p H.264    orvane-camera %s, orvane-framewriter %s: %s x (target <= 1.2)\n",
                range(appVideo, "%.3f").c_str(), range(fwVideo, "%.3f").c_str(),
                range(ratioVideo, "%.2f").c_str());
    std::printf(
        "  preview       %s ms extra per shown frame = %s cold frame copies of %.3f ms "
        "(target <= 1)\n",
        range(preview, "%.3f").c_str(), range(previewCopies, "%.2f").c_str(), copyMs);
    fs::remove_all(dir);
    return 0;
}
