// bench_framewriter: CPU time per frame of the programs that produce the frame stream from a
// 1280x720 30 fps H.264 file, as the frame stream's reader sees it (the bench reads and checks
// every frame; its own time is not counted):
//   alone  orvane-framewriter FILE                 decodes, fits and paces in one process
//   pair   ffmpeg -re -i FILE -vf scale=1280:720 -pix_fmt bgra -f rawvideo - |
//          orvane-framewriter --raw                 the two-process pipeline it replaces
// Each at the camera's pace (real time, the way they run) and as fast as they go (--no-pace, no
// -re), three runs each. First, the writer's own share of the road without decoding:
//   pattern  orvane-framewriter --pattern N         paints the test picture and hands it to the
//   pipe
// next to one cache-cold frame copy measured in the same run, as a ratio to it. CPU time is
// user + system of the whole process tree (wait4's rusage).
//
// Usage: bench_framewriter [seconds of video, default 5] | --pattern-only [seconds]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge/FrameStream.h"
#include "common/FrameCopy.h"

namespace {

namespace fs = std::filesystem;

struct Run {
    double cpuMsPerFrame = 0;
    double seconds = 0;
};

// Runs `command` under /bin/sh with stdout into a pipe that this process reads as a frame stream.
Run measure(const std::string& command, std::uint64_t frames) {
    int out[2];
    if (::pipe(out) != 0) std::exit(1);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    orvane::FdInput input(out[0]);
    orvane::Frame frame;
    std::uint64_t got = 0;
    while (orvane::readFrame(input, frame)) {
        if (frame.sequence != got) {
            std::fprintf(stderr, "frame %llu has sequence %llu\n",
                         static_cast<unsigned long long>(got),
                         static_cast<unsigned long long>(frame.sequence));
            std::exit(1);
        }
        ++got;
    }
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got != frames) {
        std::fprintf(stderr, "`%s` gave %llu of %llu frames, status %d\n", command.c_str(),
                     static_cast<unsigned long long>(got), static_cast<unsigned long long>(frames),
                     status);
        std::exit(1);
    }
    const auto ms = [](const timeval& t) {
        return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3;
    };
    return {(ms(usage.ru_utime) + ms(usage.ru_stime)) / double(frames), seconds};
}

std::string range(const std::vector<double>& v, const char* format) {
    char low[32], high[32];
    std::snprintf(low, sizeof low, format, *std::min_element(v.begin(), v.end()));
    std::snprintf(high, sizeof high, format, *std::max_element(v.begin(), v.end()));
    return std::string(low) + " - " + high;
}

}  // namespace

int main(int argc, char** argv) {
    const bool patternOnly = argc > 1 && std::string(argv[1]) == "--pattern-only";
    const int secondsArg = patternOnly ? 2 : 1;
    const int seconds = argc > secondsArg ? std::max(1, std::atoi(argv[secondsArg])) : 5;
    const std::uint64_t frames = std::uint64_t(seconds) * 30;
    const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
    const std::string writer = (bin / "orvane-framewriter").string();

    {
        const std::uint64_t patterns = std::max<std::uint64_t>(frames, 300);
        std::vector<double> ms, cold, ratio;
        for (int run = 0; run < 3; ++run) {
            cold.push_back(bench::coldFrameCopyMicroseconds() / 1e3);
            ms.push_back(
                measure(writer + " --pattern " + std::to_string(patterns), patterns).cpuMsPerFrame);
            ratio.push_back(ms.back() / cold.back());
        }
        std::printf(
            "test pattern into the pipe as fast as read (%llu frames, 3 runs): %s ms/frame | "
            "reference one cold frame copy %s ms | ratio %s\n",
            static_cast<unsigned long long>(patterns), range(ms, "%.3f").c_str(),
            range(cold, "%.3f").c_str(), range(ratio, "%.2f").c_str());
        std::fflush(stdout);
    }
    if (patternOnly) return 0;

    const fs::path dir =
        fs::temp_directory_path() / ("bench-framewriter-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string video = (dir / "input.mp4").string();
    const std::string make =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -t " +
        std::to_string(seconds) + " -c:v libx264 -pix_fmt yuv420p " + video;
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the input (is it installed?)\n");
        return 1;
    }
    const std::string ffmpeg = "ffmpeg -nostdin -loglevel error %s-i " + video +
                               " -vf scale=1280:720 -pix_fmt bgra -f rawvideo - | " + writer +
                               " --raw";
    const auto pair = [&](bool realTime) {
        std::string c = ffmpeg;
        c.replace(c.find("%s"), 2, realTime ? "-re " : "");
        return c;
    };

    std::printf(
        "producer side of the frame stream, %d s of 1280x720 30 fps H.264 (%llu frames), "
        "CPU ms per frame (user + system), 3 runs\n",
        seconds, static_cast<unsigned long long>(frames));
    for (const bool realTime : {true, false}) {
        const std::string alone = writer + (realTime ? " " : " --no-pace ") + video;
        std::vector<double> a, p, ratio, aCore, pCore;
        for (int run = 0; run < 3; ++run) {
            const Run one = measure(alone, frames);
            const Run two = measure(pair(realTime), frames);
            a.push_back(one.cpuMsPerFrame);
            p.push_back(two.cpuMsPerFrame);
            ratio.push_back(one.cpuMsPerFrame / two.cpuMsPerFrame);
            // Share of one core at the camera's 30 frames per second.
            aCore.push_back(one.cpuMsPerFrame * 30 / 10);
            pCore.push_back(two.cpuMsPerFrame * 30 / 10);
            std::printf("  %s run %d: alone %.2f ms/frame (%.1f s), pair %.2f ms/frame (%.1f s)\n",
                        realTime ? "paced" : "fast ", run + 1, one.cpuMsPerFrame, one.seconds,
                        two.cpuMsPerFrame, two.seconds);
        }
        std::printf(
            "%s: alone %s ms/frame (%s %% of a core at 30 fps), pair %s ms/frame (%s %%); "
            "alone / pair %s\n",
            realTime ? "at 30 fps (paced, ffmpeg -re)" : "as fast as read (--no-pace, no -re)",
            range(a, "%.2f").c_str(), range(aCore, "%.1f").c_str(), range(p, "%.2f").c_str(),
            range(pCore, "%.1f").c_str(), range(ratio, "%.2f").c_str());
    }
    fs::remove_all(dir);
    return 0;
}
