// orvane-framewriter: any video that libav* decodes (or raw 1280x720 BGRA, or a generated test
// pattern) to the frame stream on stdout, each frame behind its 32-byte header with a sequence one
// above the previous, fitted into 1280x720 and paced at 30 fps.
//
//   orvane-framewriter video.mp4 | feedbridge stream
#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#ifdef ORVANE_HAVE_AVDEVICE
#include <libavdevice/avdevice.h>
#endif
}

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "common/Geometry.h"
#include "common/Identifiers.h"
#include "contrib/framewriter/Options.h"
#include "frames/DecodedSource.h"
#include "frames/FrameOutput.h"
#include "frames/Pacer.h"
#include "frames/PatternSource.h"
#include "frames/RawSource.h"

namespace {

using namespace orvane::framewriter;
using namespace orvane::frames;
using Clock = std::chrono::steady_clock;

// One self-rewriting line on stderr while it is a terminal; nothing otherwise.
class Progress {
  public:
    // Moves pictures from a source to standard output at a chosen pace. main() parses the options,
    // prepares standard output and builds the FrameOutput; run() then creates the one source the
    // options call for, with a Pacer if wanted, and hands both to stream(). That loop has the
    // source fill the output's picture buffer, waits, writes and updates the progress line until
    // the source ends, something fails or the count is reached. The result becomes the exit
    // status: 0 at a normal end, 1 after a failure, 64 for a wrong command line.
    Progress() : enabled_(::isatty(STDERR_FILENO) == 1) {}

    // Redraws at most twice a second unless forced. The first call starts the clock and, being 0
    // ms after itself, prints nothing, so the rate counts from that call on: 60 frames after 2
    // seconds show as 30.0 fps.
    void update(const FrameOutput& out, const DecodedSource* decoded, bool force = false) {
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
        if (decoded != nullptr) {
            std::fprintf(stderr, ", %llu repeated, %llu dropped",
                         static_cast<unsigned long long>(decoded->repeated()),
                         static_cast<unsigned long long>(decoded->dropped()));
        }
        // The carriage return does not erase the old line, so these spaces cover what a slightly
        // longer one left behind.
        std::fputs("   ", stderr);
        shown_ = true;
    }
    // Ends the progress line, so that what follows starts a line of its own.
    void end(const FrameOutput& out, const DecodedSource* decoded) {
        if (!enabled_ || !started_) return;
        // Forced, so that the last line shows the final counts even within the 500 ms.
        update(out, decoded, true);
        if (shown_) std::fputc('\n', stderr);
        // Makes a later update() or end() do nothing, which keeps the finished line from being
        // drawn again.
        enabled_ = false;
    }

  private:
    bool enabled_;
    bool started_ = false;
    bool shown_ = false;
    // Meaningful only once started_ is set.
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

// What --raw says when its input is not what it should be: how to make raw frames, or that the
// input is a video the writer decodes itself.
void rawFailed(const RawSource& source, const Options& o, const std::string& name) {
    const bool standardInput = *o.rawFile == "-";
    switch (source.failure()) {
        case RawSource::Failure::IsY4m:
            std::fprintf(stderr,
                         "orvane-framewriter: %s: is Y4M video, not raw BGRA; without --raw it is "
                         "decoded and fitted (orvane-framewriter %s)\n",
                         name.c_str(), standardInput ? "-" : o.rawFile->c_str());
            break;
        case RawSource::Failure::ReadFailed:
            std::fprintf(stderr, "orvane-framewriter: reading %s failed in frame %llu: %s\n",
                         name.c_str(), static_cast<unsigned long long>(source.frames()),
                         std::strerror(source.errorNumber()));
            break;
        case RawSource::Failure::CutFrame:
        case RawSource::Failure::None: {
            const std::uint64_t frames = source.frames();
            // The bytes of the whole frames plus those of the cut one: 2 frames and 1000 more
            // bytes make 2 * 3686400 + 1000 = 7373800.
            const std::uint64_t total = frames * orvane::kFrameBytes + source.received();
            std::fprintf(
                stderr,
                "orvane-framewriter: input ended inside frame %llu: received %zu of %zu bytes "
                "(%llu bytes in all, %llu whole frames). Input must be raw %ux%u BGRA, %zu "
                "bytes per frame; is the size or pixel format of the source different "
                "(ffmpeg: -pix_fmt bgra -s %ux%u -f rawvideo)? Without --raw, "
                "orvane-framewriter decodes and fits any video itself.\n",
                static_cast<unsigned long long>(frames), source.received(), orvane::kFrameBytes,
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(frames),
                orvane::kFrameWidth, orvane::kFrameHeight, orvane::kFrameBytes, orvane::kFrameWidth,
                orvane::kFrameHeight);
            break;
        }
    }
}

// A file opened for --raw, closed when it goes.
struct InputFile {
    int fd = -1;
    ~InputFile() {
        // Leaves standard input open, which this program did not open itself, and also skips the
        // -1 of a failed open.
        if (fd > STDERR_FILENO) ::close(fd);
    }
};

// Writes what `source` gives, paced when `pacer` is set, until it ends, fails or `count` frames
// are out. `decoded` is the source again when it is a decoded one (for the progress line).
int stream(FrameSource& source, FrameOutput& out, std::optional<Pacer>& pacer,
           std::optional<std::uint64_t> count, Progress& progress, const DecodedSource* decoded,
           const std::function<void()>& onFailure) {
    // Without a count the loop runs until the source ends. A count of 0, from `--pattern 0`,
    // writes nothing and still succeeds.
    while (!count || out.written() < *count) {
        // The source writes directly into the buffer that out.write() sends, so nothing is copied
        // here; the buffer must not be touched between the two calls.
        const FrameSource::Result result = source.next(out.picture());
        if (result == FrameSource::Result::End) break;
        if (result == FrameSource::Result::Failed) {
            progress.end(out, decoded);
            onFailure();
            return 1;
        }
        // Waiting after next() means the picture is ready when its moment comes, and the time
        // spent producing it falls within the wait instead of adding to it.
        if (pacer) pacer->waitFor(out.written());
        if (!out.write()) {
            progress.end(out, decoded);
            return writeFailed(out);
        }
        progress.update(out, decoded);
    }
    progress.end(out, decoded);
    return 0;
}

// parseOptions sets at most one of pattern and rawFile, and leaves both empty for decoded input.
// Patterns and raw frames are paced only when --fps is given, while decoded video is paced unless
// --no-pace is.
int run(const Options& o, FrameOutput& out) {
    Progress progress;
    std::optional<Pacer> pacer;
    if (o.pattern) {
        if (o.fps) pacer.emplace(steadyPaceClock(), *o.fps);
        // Numbering starts at the output's next sequence, so that the pictures and the frames
        // carrying them count from the same number.
        PatternSource source(out.nextSequence());
        return stream(source, out, pacer, *o.pattern, progress, nullptr, [] {});
    }
    if (o.rawFile) {
        const bool standardInput = *o.rawFile == "-";
        const std::string name = standardInput ? "stdin" : *o.rawFile;
        // Declared before the source that reads from it, so the descriptor is closed only after
        // the source is gone.
        InputFile file{STDIN_FILENO};
        if (!standardInput) {
            file.fd = ::open(o.rawFile->c_str(), O_RDONLY | O_CLOEXEC);
            if (file.fd < 0) {
                std::fprintf(stderr, "orvane-framewriter: %s: cannot open: %s\n", name.c_str(),
                             std::strerror(errno));
                return 1;
            }
        }
        if (o.fps) pacer.emplace(steadyPaceClock(), *o.fps);
        RawSource source(file.fd, name);
        // The callback holds references to locals of this block, which is fine because stream()
        // calls it before returning.
        return stream(source, out, pacer, std::nullopt, progress, nullptr,
                      [&] { rawFailed(source, o, name); });
    }

    // Quiet by default: a failure is still told once, through source.error() in the callback
    // below.
    av_log_set_level(o.verbose ? AV_LOG_WARNING : AV_LOG_QUIET);
#ifdef ORVANE_HAVE_AVDEVICE
    avdevice_register_all();
#endif
    avformat_network_init();
    DecodedSettings settings;
    settings.inputs = o.inputs;
    settings.framing.fit = o.fit;
    // The source converts to the same rate the pacer uses below. With --no-pace only the waiting
    // goes; a 60 fps video is still reduced to 30.
    settings.framesPerSecond = o.fps.value_or(30.0);
    settings.loop = o.loop;
    settings.seekMicroseconds = o.seekMicroseconds;
    settings.durationMicroseconds = o.durationMicroseconds;
    DecodedSource source(std::move(settings));
    if (o.pace) pacer.emplace(steadyPaceClock(), o.fps.value_or(30.0));
    // The source is passed a second time as a DecodedSource because the repeated and dropped
    // counts are not part of the FrameSource interface.
    return stream(source, out, pacer, std::nullopt, progress, &source, [&] {
        std::fprintf(stderr, "orvane-framewriter: %s\n", source.error().c_str());
    });
}

}  // namespace

int main(int argc, char** argv) {
    // Help and version are recognised only as the sole argument. Beside others they reach
    // parseOptions, which does not know them.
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
    // Writing to a pipe whose reader has left now fails with EPIPE instead of killing the process,
    // which leaves room for a message and an exit status.
    std::signal(SIGPIPE, SIG_IGN);
    const bool rawOut = options->rawOutput;
    // Hash lines are text, so they may go to a terminal. The check comes before the output is
    // built, so a refused run writes no frame.
    if (!options->hashes && !rawOut && ::isatty(STDOUT_FILENO)) {
        std::fputs(
            "orvane-framewriter: will not write the frame stream to a terminal; pipe it into "
            "`feedbridge stream`\n",
            stderr);
        return 1;
    }
    if (!options->hashes) enlargePipeToMaximum(STDOUT_FILENO);
    // Hashes win over the other modes. This hides no choice, since parseOptions refuses --raw with
    // --hashes for patterns, and --raw for input leaves rawOutput false.
    const auto mode = options->hashes ? FrameOutput::Mode::Hashes
                      : rawOut        ? FrameOutput::Mode::Raw
                                      : FrameOutput::Mode::Frames;
    FrameOutput out(mode, STDOUT_FILENO, stdout, options->firstSequence);
    return run(*options, out);
}
