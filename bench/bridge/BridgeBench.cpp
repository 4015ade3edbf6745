// bench_bridge: how fast frames come through a pipe with orvane::readFrame, next to a plain read
// loop of the same bytes through the same pipe, with the default and with an enlarged pipe buffer.
//
// Usage: bench_bridge [frames per run, default 400]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bridge/FrameStream.h"
#include "common/Geometry.h"

namespace {

// One frame as it travels through the pipe, header first and then pixels. Both readers take this
// many bytes per frame, which makes their rates comparable.
constexpr std::size_t kStride = orvane::kFrameHeaderBytes + orvane::kFrameBytes;

// User plus system time of the calling thread alone, so the writer thread's CPU stays out of the
// reader's figure. For example, 1 s and 250000 us give 1.25.
double threadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Result {
    double framesPerSecond = 0;
    double readerCpuPerFrameUs = 0;
    std::size_t pipeBytes = 0;
};

// Reads one frame's bytes with a plain loop of read(2) calls: no checks, no frame record.
bool plainRead(int fd, std::vector<std::uint8_t>& buffer) {
    std::size_t have = 0;
    // A pipe read may return fewer bytes than asked for, so one frame can take many calls.
    while (have < kStride) {
        const ssize_t got = ::read(fd, buffer.data() + have, kStride - have);
        // End of input and a read error both stop here, and a frame cut short is not counted.
        if (got <= 0) return false;
        have += static_cast<std::size_t>(got);
    }
    return true;
}

// Times one transfer: a writer thread fills the pipe while the calling thread reads until end of
// input.
Result run(bool useReadFrame, bool enlarge, int frames) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    Result result;
    // The capacity is settled before the writer starts, so it holds for the whole run.
    result.pipeBytes = enlarge ? orvane::enlargePipe(fds[0])
                               : static_cast<std::size_t>(fcntl(fds[0], F_GETPIPE_SZ));

    // The writer must close its end when done: the read loops stop only at end of input and would
    // otherwise block forever.
    std::thread writer([&] {
        std::vector<std::uint8_t> one(kStride);
        for (int i = 0; i < frames; ++i) {
            const auto header = orvane::encodeHeader(static_cast<std::uint64_t>(i));
            // Only the header changes from frame to frame; the pixels stay zero, which keeps the
            // writer's own work small.
            std::copy(header.begin(), header.end(), one.begin());
            for (std::size_t off = 0; off < one.size();) {
                const ssize_t put = ::write(fds[1], one.data() + off, one.size() - off);
                if (put <= 0) std::abort();
                // A write may accept only part of the frame, so the next one continues at the
                // offset reached.
                off += static_cast<std::size_t>(put);
            }
        }
        ::close(fds[1]);
    });

    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = threadCpuSeconds();
    int got = 0;
    if (useReadFrame) {
        orvane::FdInput input(fds[0]);
        orvane::Frame frame;
        while (orvane::readFrame(input, frame)) ++got;
    } else {
        std::vector<std::uint8_t> buffer(kStride);
        while (plainRead(fds[0], buffer)) ++got;
    }
    const double cpu = threadCpuSeconds() - cpuStart;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    writer.join();
    ::close(fds[0]);
    // A lost or cut frame would falsify the averages below, which divide by the number requested.
    if (got != frames) std::abort();
    result.framesPerSecond = frames / seconds;
    // For example, 0.2 s of CPU over 400 frames is 500 us per frame.
    result.readerCpuPerFrameUs = cpu / frames * 1e6;
    return result;
}

// Best of a few runs, so that one scheduling hiccup does not decide the figure.
Result best(bool useReadFrame, bool enlarge, int frames) {
    Result top;
    for (int i = 0; i < 3; ++i) {
        const Result r = run(useReadFrame, enlarge, frames);
        // The run is kept whole: the CPU figure belongs to the fastest run and need not be the
        // lowest of the three.
        if (r.framesPerSecond > top.framesPerSecond) top = r;
    }
    return top;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number; raising it to 1 keeps the divisions by the frame
    // count valid.
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 400;
    std::printf("readFrame from a pipe, %d frames of %zu bytes per run, best of 3\n", frames,
                kStride);
    std::printf("%-16s %10s %14s %14s %14s %14s %8s\n", "pipe buffer", "bytes", "readFrame f/s",
                "plain f/s", "readFrame us", "plain us", "ratio");
    for (bool enlarge : {false, true}) {
        // Both readers are measured with the same pipe setting, so a ratio compares like with
        // like: 1800 f/s against 2000 f/s prints 0.900.
        const Result reader = best(true, enlarge, frames);
        const Result plain = best(false, enlarge, frames);
        std::printf("%-16s %10zu %14.0f %14.0f %14.1f %14.1f %8.3f\n",
                    enlarge ? "enlarged" : "default", reader.pipeBytes, reader.framesPerSecond,
                    plain.framesPerSecond, reader.readerCpuPerFrameUs, plain.readerCpuPerFrameUs,
                    reader.framesPerSecond / plain.framesPerSecond);
    }
    std::printf("(us: reader thread CPU time per frame; ratio: readFrame f/s over plain f/s)\n");
    return 0;
}
