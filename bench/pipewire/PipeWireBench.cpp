// bench_pipewire: the camera as Linux video applications see it through hostos-pipewire, next to
// the platform's own reader in the same run, on a private PipeWire session and a private daemon
// with the real vcamext. Prints:
//   1. a GStreamer pipewiresrc consumer (in this process, appsink), measured as hostos-read
//      measures: frame rate, arrival intervals, tick lateness and latency (arrival minus the
//      camera's presentation time carried by each buffer);
//   2. hostos-read's own figures for the same seconds;
//   3. CPU per frame of hostos-pipewire, next to one warm and one cold frame copy measured in the
//      same run, and as a ratio to the warm copy (its one copy per frame should find the camera's
//      surfaces mapped and warm).
//   4. the conversion of one 1280 x 720 BGRA frame into each format the nodes offer, by libyuv
//      (what the export uses) and by libswscale, as thread CPU per frame and as a ratio to one
//      warm memcpy of a frame measured the same way in the same run;
//   5. CPU per frame of hostos-pipewire while one pipewiresrc consumer reads each format.
//
//   bench_pipewire [--seconds S] [--format-seconds S] [--extra-consumers N]
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <time.h>
#include <unistd.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/FrameCopy.h"
#include "common/Geometry.h"
#include "common/Identifiers.h"
#include "frames/Pattern.h"
#include "hostos/media.h"
#include "testsupport/CpuTime.h"
#include "testsupport/Paths.h"
#include "testsupport/PrivateDaemon.h"
#include "testsupport/PrivatePipeWire.h"
#include "testsupport/Process.h"
#include "tools/common/DeviceCatalog.h"
#include "tools/pipewire/CameraSource.h"
#include "tools/pipewire/PixelFormat.h"
#include "tools/read/FrameStats.h"

namespace {

using namespace std::chrono_literals;
using testsupport::binPath;
using testsupport::Process;

std::int64_t hostNowNS() {
    return cm::timeConvertScale(cm::clockGetTime(cm::clockGetHostTimeClock()), 1'000'000'000,
                                cm::kTimeRoundingMethod_RoundHalfAwayFromZero)
        .value;
}

struct Settings {
    double seconds = 10;
    double formatSeconds = 5;
    int extraConsumers = 0;
};

using hostos::tools::pipewire::PixelFormat;

double threadCpuMicroseconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// Thread CPU per call of `work`, in microseconds, over enough calls for a steady figure (after a
// few to warm the caches).
template <typename Work>
double cpuPerCall(Work&& work) {
    for (int i = 0; i < 5; ++i) work();
    const int rounds = 200;
    const double start = threadCpuMicroseconds();
    for (int i = 0; i < rounds; ++i) work();
    return (threadCpuMicroseconds() - start) / rounds;
}

AVPixelFormat avFormat(PixelFormat format) {
    switch (format) {
        case PixelFormat::I420:
            return AV_PIX_FMT_YUV420P;
        case PixelFormat::NV12:
            return AV_PIX_FMT_NV12;
        case PixelFormat::YUY2:
            return AV_PIX_FMT_YUYV422;
        case PixelFormat::BGRA:
            return AV_PIX_FMT_BGRA;
        case PixelFormat::BGRx:
            return AV_PIX_FMT_BGR0;
    }
    return AV_PIX_FMT_NONE;
}

// The conversions of one test picture: libyuv against libswscale, each against a warm memcpy.
// libswscale with its fastest flags for an unscaled conversion here (point, accurate rounding).
void printConversions() {
    const std::uint32_t w = orvane::kFrameWidth, h = orvane::kFrameHeight;
    std::vector<std::uint8_t> picture(orvane::kFrameBytes), copy(orvane::kFrameBytes);
    orvane::frames::drawPattern(1000, picture);
    const double memcpyUs = cpuPerCall([&] {
        std::memcpy(copy.data(), picture.data(), picture.size());
        asm volatile("" : : "r"(copy.data()) : "memory");
    });
    std::printf(
        "conversion of one %u x %u BGRA frame, thread CPU (one warm memcpy of a frame: "
        "%.1f us):\n",
        w, h, memcpyUs);
    std::printf("  %-5s %22s %22s\n", "into", "libyuv", "libswscale");
    for (const PixelFormat format :
         {PixelFormat::I420, PixelFormat::NV12, PixelFormat::YUY2, PixelFormat::BGRx}) {
        const auto layout = hostos::tools::pipewire::frameLayout(format, w, h);
        std::vector<std::uint8_t> out(layout.size);
        const double yuv = cpuPerCall([&] {
            hostos::tools::pipewire::convertFrame(format, picture.data(), orvane::kFrameBytesPerRow,
                                                  w, h, out.data());
            asm volatile("" : : "r"(out.data()) : "memory");
        });
        SwsContext* sws =
            sws_getContext(int(w), int(h), AV_PIX_FMT_BGRA, int(w), int(h), avFormat(format),
                           SWS_POINT | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
        double swscale = -1;
        if (sws != nullptr) {
            const std::uint8_t* src[] = {picture.data()};
            const int srcStride[] = {int(orvane::kFrameBytesPerRow)};
            std::uint8_t* dst[3] = {};
            int dstStride[3] = {};
            for (std::uint32_t i = 0; i < layout.planes; ++i) {
                dst[i] = out.data() + layout.offset[i];
                dstStride[i] = int(layout.stride[i]);
            }
            swscale = cpuPerCall([&] {
                sws_scale(sws, src, srcStride, 0, int(h), dst, dstStride);
                asm volatile("" : : "r"(out.data()) : "memory");
            });
            sws_freeContext(sws);
        }
        std::printf("  %-5s %8.1f us (%4.2f x copy) %8.1f us (%4.2f x copy)\n",
                    hostos::tools::pipewire::formatName(format), yuv, yuv / memcpyUs, swscale,
                    swscale / memcpyUs);
    }
}

// What the in-process pipewiresrc consumer saw, measured as hostos-read measures its frames.
struct Consumed {
    hostos::tools::FrameSummary summary;
    std::string error;  // empty when frames came
};

Consumed consume(const std::string& node, double seconds, const char* format = "BGRA") {
    Consumed result;
    const std::string description = "pipewiresrc target-object=" + node +
                                    " ! video/x-raw,format=" + format +
                                    " ! appsink name=sink sync=false max-buffers=4 drop=true";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline == nullptr) {
        result.error = error != nullptr ? error->message : "cannot build the pipeline";
        if (error != nullptr) g_error_free(error);
        return result;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    hostos::tools::FrameStats stats(1'000'000'000 / 30);
    // Up to 5 s for the first frame, then `seconds` from it.
    std::int64_t stopAt = hostNowNS() + 5'000'000'000;
    while (hostNowNS() < stopAt) {
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 100 * GST_MSECOND);
        if (sample == nullptr) continue;
        const std::int64_t arrival = hostNowNS();
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        // pipewiresrc gives the buffer's presentation time on the PipeWire clock (the host's
        // monotonic clock) less the pipeline's base time.
        if (buffer != nullptr && GST_BUFFER_PTS_IS_VALID(buffer)) {
            if (stats.frames() == 0) stopAt = arrival + std::int64_t(seconds * 1e9);
            stats.add(std::int64_t(GST_BUFFER_PTS(buffer)) +
                          std::int64_t(gst_element_get_base_time(pipeline)),
                      arrival);
        }
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    result.summary = stats.summarize();
    if (result.summary.frames < 2) result.error = "no frames through pipewiresrc";
    return result;
}

int run(const Settings& settings) {
    testsupport::PrivatePipeWire pipewire;
    testsupport::PrivateDaemon daemon;
    daemon.useInThisProcess();
    for (const auto& [key, value] : pipewire.env()) ::setenv(key.c_str(), value.c_str(), 1);
    testsupport::Env env = daemon.env();
    for (const auto& entry : pipewire.env()) env.push_back(entry);

    Process camera(binPath("vcamext"), {}, daemon.env());
    const bool published = testsupport::waitUntil(
        [] {
            std::vector<hostos::tools::DeviceInfo> devices;
            hostos::tools::listDevices(&devices);
            for (const auto& d : devices) {
                if (d.uid == orvane::CameraIdentifier && d.firstSource() != nullptr) return true;
            }
            return false;
        },
        10s);
    if (!published) {
        std::fprintf(stderr, "bench_pipewire: vcamext did not publish its camera\n");
        return 1;
    }
    const std::string node = hostos::tools::pipewire::nodeName(orvane::CameraIdentifier);
    Process exporter(binPath("hostos-pipewire"), {}, env);
    if (!exporter.waitForOutput(
            [&](const std::string&, const std::string& err) {
                return err.find("as PipeWire node " + node) != std::string::npos;
            },
            10s)) {
        std::fprintf(stderr, "bench_pipewire: hostos-pipewire did not publish the camera:\n%s",
                     exporter.stderrText().c_str());
        return 1;
    }

    std::vector<std::unique_ptr<Process>> extra;
    for (int i = 0; i < settings.extraConsumers; ++i) {
        extra.push_back(std::make_unique<Process>(
            "/usr/bin/gst-launch-1.0",
            std::vector<std::string>{"-q", "pipewiresrc", "target-object=" + node, "!",
                                     "video/x-raw,format=BGRA", "!", "fakesink"},
            env));
    }

    const testsupport::CpuTime before = testsupport::cpuTime(exporter.pid());
    Process reader(binPath("hostos-read"),
                   {"--uid", std::string(orvane::CameraIdentifier), "--seconds",
                    std::to_string(settings.seconds + 1)},
                   env);
    const Consumed consumed = consume(node, settings.seconds);
    const testsupport::CpuTime after = testsupport::cpuTime(exporter.pid());
    reader.waitFor(30s);
    if (!consumed.error.empty()) {
        std::fprintf(stderr, "bench_pipewire: %s\n%s", consumed.error.c_str(),
                     exporter.stderrText().c_str());
        return 1;
    }

    std::printf("bench_pipewire: %.0f s, %d further pipewiresrc consumer(s) in other processes\n",
                settings.seconds, settings.extraConsumers);
    std::printf(
        "pipewiresrc into an appsink (latency: arrival minus the camera's presentation "
        "time):\n%s",
        hostos::tools::toText(consumed.summary).c_str());
    std::printf("hostos-read in the same seconds:\n%s", reader.stderrText().c_str());
    const double frames = double(consumed.summary.frames);
    const double us = (after.user + after.system - before.user - before.system) * 1e6 / frames;
    const double warm = bench::warmFrameCopyMicroseconds();
    const double cold = bench::coldFrameCopyMicroseconds();
    std::printf(
        "hostos-pipewire CPU: %.1f us per frame (user %.1f, system %.1f); one warm frame copy "
        "%.1f us, one cold frame copy %.1f us\n",
        us, (after.user - before.user) * 1e6 / frames,
        (after.system - before.system) * 1e6 / frames, warm, cold);
    std::printf(
        "  => hostos-pipewire CPU per frame: %.0f us | reference one warm frame copy %.0f us "
        "| ratio %.3f\n",
        us, warm, us / warm);

    printConversions();

    // The export's own cost per format, one consumer at a time, each on a node of its own.
    std::printf(
        "hostos-pipewire CPU per frame, one pipewiresrc consumer of each format "
        "(%.0f s each):\n",
        settings.formatSeconds);
    const double copyUs = warm;
    for (const PixelFormat format : {PixelFormat::BGRA, PixelFormat::I420, PixelFormat::NV12,
                                     PixelFormat::YUY2, PixelFormat::BGRx}) {
        const std::string target = format == PixelFormat::BGRx ? node + ".rgb" : node;
        const testsupport::CpuTime start = testsupport::cpuTime(exporter.pid());
        const Consumed got =
            consume(target, settings.formatSeconds, hostos::tools::pipewire::formatName(format));
        const testsupport::CpuTime end = testsupport::cpuTime(exporter.pid());
        if (!got.error.empty()) {
            std::printf("  %-5s %s\n", hostos::tools::pipewire::formatName(format),
                        got.error.c_str());
            continue;
        }
        const double formatUs = (end.total() - start.total()) * 1e6 / double(got.summary.frames);
        std::printf("  %-5s %7.1f us (%4.2f x one warm frame copy, %.1f us), %llu frames\n",
                    hostos::tools::pipewire::formatName(format), formatUs, formatUs / copyUs,
                    copyUs, static_cast<unsigned long long>(got.summary.frames));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            settings.seconds = std::max(1.0, std::atof(argv[++i]));
        } else if (arg == "--format-seconds" && i + 1 < argc) {
            settings.formatSeconds = std::max(1.0, std::atof(argv[++i]));
        } else if (arg == "--extra-consumers" && i + 1 < argc) {
            settings.extraConsumers = std::clamp(std::atoi(argv[++i]), 0, 64);
        } else {
            std::fprintf(stderr,
                         "usage: bench_pipewire [--seconds S] [--format-seconds S] "
                         "[--extra-consumers N]\n");
            return 64;
        }
    }
    return run(settings);
}
