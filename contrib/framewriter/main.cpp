// orvane-framewriter: any video that libav* decodes (or raw 1280x720 BGRA, or a generated test
// pattern) to the frame stream on stdout, each frame behind its 32-byte header with a sequence one
// above the previous, fitted into 1280x720 and paced at 30 fps.
//
//   orvane-framewriter video.mp4 | feedbridge stream
#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#ifdef ORVANE_HAVE_AVDEVICE
#include <libavdevice/avdevice.h>
#endif
}

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "common/Geometry.h"
#include "common/Identifiers.h"
#include "contrib/framewriter/FrameOutput.h"
#include "contrib/framewriter/FrameRateConverter.h"
#include "contrib/framewriter/FrameSource.h"
#include "contrib/framewriter/Options.h"
#include "contrib/framewriter/Pacer.h"
#include "contrib/framewriter/Pattern.h"
#include "contrib/framewriter/PictureFitter.h"
#include "contrib/framewriter/VideoInput.h"

namespace {

using namespace orvane::framewriter;
using Clock = std::chrono::steady_clock;

// One self-rewriting line on stderr while it is a terminal; nothing otherwise.
class Progress {
  public:
    Progress() : enabled_(::isatty(STDERR_FILENO) == 1) {}

    void update(const FrameOutput& out, const FrameRateConverter* conv, bool force = false) {
        if (!enabled_) return;
        const auto now = Clock::now();
        if (!started_) {
            started_ = true;
            start_ = last_ = now;
        }
        if (!force && now - last_ < std::chrono::milliseconds(500)) return;
        last_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        std::fprintf(stderr, "\rorvane-framewriter: %llu frames, %.1f fps",
                     static_cast<unsigned long long>(out.written()),
                     seconds > 0 ? double(out.written()) / seconds : 0.0);
        if (conv != nullptr) {
            std::fprintf(stderr, ", %llu repeated, %llu dropped",
                         static_cast<unsigned long long>(conv->repeated()),
                         static_cast<unsigned long long>(conv->dropped()));
        }
        std::fputs("   ", stderr);
        shown_ = true;
    }
    // Ends the progress line, so that what follows starts a line of its own.
    void end(const FrameOutput& out, const FrameRateConverter* conv) {
        if (!enabled_ || !started_) return;
        update(out, conv, true);
        if (shown_) std::fputc('\n', stderr);
        enabled_ = false;
    }

  private:
    bool enabled_;
    bool started_ = false;
    bool shown_ = false;
    Clock::time_point start_, last_;
};

int writeFailed(const FrameOutput& out) {
    if (errno == EPIPE) {
        std::fprintf(stderr,
                     "orvane-framewriter: the frame stream's reader went away (broken pipe) after "
                     "%llu frames\n",
                     static_cast<unsigned long long>(out.written()));
    } else {
        std::fprintf(stderr, "orvane-framewriter: writing frame %llu failed: %s\n",
                     static_cast<unsigned long long>(out.written()), std::strerror(errno));
    }
    return 1;
}

int runPattern(const Options& o, FrameOutput& out, Progress& progress) {
    std::optional<Pacer> pacer;
    if (o.fps) pacer.emplace(steadyPaceClock(), *o.fps);
    while (out.written() < *o.pattern) {
        drawPattern(out.nextSequence(), out.picture());
        if (pacer) pacer->waitFor(out.written());
        if (!out.write()) {
            progress.end(out, nullptr);
            return writeFailed(out);
        }
        progress.update(out, nullptr);
    }
    progress.end(out, nullptr);
    return 0;
}

int runRaw(const Options& o, FrameOutput& out, Progress& progress) {
    const bool standardInput = *o.rawFile == "-";
    const std::string name = standardInput ? "stdin" : *o.rawFile;
    int fd = STDIN_FILENO;
    if (!standardInput) {
        fd = ::open(o.rawFile->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "orvane-framewriter: %s: cannot open: %s\n", name.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    std::optional<Pacer> pacer;
    if (o.fps) pacer.emplace(steadyPaceClock(), *o.fps);
    int status = 0;
    for (;;) {
        const RawRead read = readRawFrame(fd, out.picture());
        if (read.outcome == RawRead::Outcome::End) break;
        // Y4M is the one video format that is easily mistaken for raw frames: refuse to misread it.
        static constexpr char kY4m[] = "YUV4MPEG2 ";
        if (out.written() == 0 && read.received >= sizeof kY4m - 1 &&
            std::memcmp(out.picture().data(), kY4m, sizeof kY4m - 1) == 0) {
            std::fprintf(stderr,
                         "orvane-framewriter: %s: is Y4M video, not raw BGRA; without --raw it is "
                         "decoded and fitted (orvane-framewriter %s)\n",
                         name.c_str(), standardInput ? "-" : o.rawFile->c_str());
            status = 1;
            break;
        }
        if (read.outcome != RawRead::Outcome::Frame) {
            progress.end(out, nullptr);
            const std::uint64_t frames = out.written();
            const std::uint64_t total = frames * orvane::FrameBytes + read.received;
            if (read.outcome == RawRead::Outcome::Failed) {
                std::fprintf(stderr, "orvane-framewriter: reading %s failed in frame %llu: %s\n",
                             name.c_str(), static_cast<unsigned long long>(frames),
                             std::strerror(errno));
            } else {
                std::fprintf(
                    stderr,
                    "orvane-framewriter: input ended inside frame %llu: received %zu of %zu bytes "
                    "(%llu bytes in all, %llu whole frames). Input must be raw %ux%u BGRA, %zu "
                    "bytes per frame; is the size or pixel format of the source different "
                    "(ffmpeg: -pix_fmt bgra -s %ux%u -f rawvideo)? Without --raw, "
                    "orvane-framewriter decodes and fits any video itself.\n",
                    static_cast<unsigned long long>(frames), read.received, orvane::FrameBytes,
                    static_cast<unsigned long long>(total), static_cast<unsigned long long>(frames),
                    orvane::FrameWidth, orvane::FrameHeight, orvane::FrameBytes, orvane::FrameWidth,
                    orvane::FrameHeight);
            }
            status = 1;
            break;
        }
        if (pacer) pacer->waitFor(out.written());
        if (!out.write()) {
            progress.end(out, nullptr);
            status = writeFailed(out);
            break;
        }
        progress.update(out, nullptr);
    }
    progress.end(out, nullptr);
    if (!standardInput) ::close(fd);
    return status;
}

// Decodes the inputs one after another (again and again with --loop), converts them to the output
// rate by presentation time, fits each picture that is shown, and writes it.
class DecodedRun {
  public:
    DecodedRun(const Options& o, FrameOutput& out, Progress& progress)
        : o_(o),
          out_(out),
          progress_(progress),
          fitter_(o.fit),
          held_(av_frame_alloc()),
          next_(av_frame_alloc()) {
        const double fps = o.fps.value_or(30.0);
        tick_ = av_d2q(1.0 / fps, 1 << 20);
        if (o.pace) pacer_.emplace(steadyPaceClock(), fps);
    }

    int run() {
        if (!held_ || !next_) return fail("orvane-framewriter", "out of memory");
        for (;;) {
            const std::uint64_t before = out_.written();
            for (const InputSource& source : o_.inputs) {
                if (const int status = play(source)) return status;
            }
            // A loop over inputs that show nothing would never end.
            if (!o_.loop || out_.written() == before) break;
        }
        progress_.end(out_, &conv_);
        return 0;
    }

  private:
    int fail(const std::string& name, const std::string& why) {
        progress_.end(out_, &conv_);
        std::fprintf(stderr, "orvane-framewriter: %s: %s\n", name.c_str(), why.c_str());
        return 1;
    }

    // Writes the held picture `count` times.
    int emit(std::int64_t count, const std::string& name) {
        for (std::int64_t i = 0; i < count; ++i) {
            if (!heldFitted_) {
                std::string error;
                if (!fitter_.fit(*held_, out_.picture(), &error)) return fail(name, error);
                heldFitted_ = true;
            }
            if (pacer_) pacer_->waitFor(out_.written());
            if (!out_.write()) {
                progress_.end(out_, &conv_);
                return writeFailed(out_);
            }
            progress_.update(out_, &conv_);
        }
        return 0;
    }

    int play(const InputSource& source) {
        const std::string name = displayName(source);
        std::string error;
        const auto input = VideoInput::open(source, &error);
        if (!input) return fail(name, error);
        // Where the input cannot seek, the pictures before the point are decoded and skipped.
        const bool sought = input->seek(o_.seekMicroseconds);
        const AVRational base = input->timeBase();
        const auto toTicks = [&](std::int64_t t) {
            return av_rescale_q_rnd(t, base, tick_,
                                    AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
        };
        // The timeline's start in the stream's time base: the first picture, or --seek from the
        // stream's start (from the first picture when the input does not say where it starts).
        const std::int64_t seekOffset = av_rescale_q(o_.seekMicroseconds, av::kMicroseconds, base);
        std::optional<std::int64_t> origin;
        if (o_.seekMicroseconds > 0 && (sought || input->startTime())) {
            origin = input->startTime().value_or(0) + seekOffset;
        }
        std::optional<std::int64_t> stopTick;
        if (o_.durationMicroseconds) {
            stopTick = av_rescale_q_rnd(*o_.durationMicroseconds, av::kMicroseconds, tick_,
                                        AV_ROUND_NEAR_INF);
        }
        const std::int64_t offset = conv_.nextTick();
        const std::int64_t nominal = input->nominalFrameDuration();
        std::int64_t endTick = 0;  // where the last picture ends, in ticks from the origin
        std::optional<std::int64_t> lastPts;
        std::int64_t lastDuration = 0;
        VideoInput::Result result;
        while ((result = input->next(next_.get())) == VideoInput::Result::Picture) {
            std::int64_t pts = next_->best_effort_timestamp;
            if (pts == AV_NOPTS_VALUE) pts = lastPts ? *lastPts + lastDuration : 0;
            std::int64_t duration = frameDuration(*next_);
            if (duration == 0) duration = nominal;
            lastPts = pts;
            lastDuration = duration;
            if (!origin) origin = pts + seekOffset;
            if (duration > 0 && pts + duration <= *origin) continue;  // wholly before --seek
            const std::int64_t local = toTicks(pts - *origin);
            if (stopTick && local >= *stopTick) break;
            if (const int status = emit(conv_.push(offset + local), name)) return status;
            std::swap(held_, next_);
            heldFitted_ = false;
            endTick =
                std::max(endTick, duration > 0 ? toTicks(pts + duration - *origin) : local + 1);
        }
        if (stopTick) endTick = std::min(endTick, *stopTick);
        if (const int status = emit(conv_.finish(offset + endTick), name)) return status;
        if (result == VideoInput::Result::Failed) return fail(name, input->error());
        if (input->pictures() == 0) return fail(name, "its video stream holds no picture");
        return 0;
    }

    const Options& o_;
    FrameOutput& out_;
    Progress& progress_;
    FrameRateConverter conv_;
    PictureFitter fitter_;
    std::optional<Pacer> pacer_;
    AVRational tick_{1, 30};
    av::Frame held_, next_;
    bool heldFitted_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("orvane-framewriter %.*s\n", static_cast<int>(orvane::Version.size()),
                    orvane::Version.data());
        return 0;
    }
    std::string error;
    const auto options = parseOptions(argc, argv, &error);
    if (!options) {
        std::fprintf(stderr, "orvane-framewriter: %s\n%s", error.c_str(), kUsage);
        return 64;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const bool rawOut = options->rawOutput;
    if (!options->hashes && !rawOut && ::isatty(STDOUT_FILENO)) {
        std::fputs(
            "orvane-framewriter: will not write the frame stream to a terminal; pipe it into "
            "`feedbridge stream`\n",
            stderr);
        return 1;
    }
    if (!options->hashes) enlargePipeToMaximum(STDOUT_FILENO);
    const auto mode = options->hashes ? FrameOutput::Mode::Hashes
                      : rawOut        ? FrameOutput::Mode::Raw
                                      : FrameOutput::Mode::Frames;
    FrameOutput out(mode, STDOUT_FILENO, stdout, options->firstSequence);
    Progress progress;
    if (options->pattern) return runPattern(*options, out, progress);
    if (options->rawFile) return runRaw(*options, out, progress);

    av_log_set_level(options->verbose ? AV_LOG_WARNING : AV_LOG_QUIET);
#ifdef ORVANE_HAVE_AVDEVICE
    avdevice_register_all();
#endif
    avformat_network_init();
    return DecodedRun(*options, out, progress).run();
}
