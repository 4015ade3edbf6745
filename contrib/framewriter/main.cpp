// orvane-framewriter: raw 1280x720 BGRA frames on stdin (or a generated test pattern) to the frame
// stream on stdout, each frame behind its 32-byte header with a sequence one above the previous.
//
//   ffmpeg -i in.mp4 -pix_fmt bgra -s 1280x720 -f rawvideo - | orvane-framewriter | feedbridge
//   stream
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/FrameStream.h"
#include "common/Geometry.h"
#include "contrib/framewriter/FrameSource.h"
#include "contrib/framewriter/Pattern.h"

namespace {

using namespace orvane::framewriter;

constexpr const char* kUsage =
    "usage: orvane-framewriter [--first-sequence S] [--fps F] [--pattern N [--raw]] [--hashes]\n"
    "Reads raw 1280x720 BGRA video on stdin (3686400 bytes per frame, rows without padding) and\n"
    "writes the frame stream of `feedbridge stream` on stdout: a 32-byte header before each\n"
    "frame, sequences counting up from S (default 0).\n"
    "  --pattern N  generate N moving, numbered test pictures instead of reading stdin\n"
    "  --fps F      write at most F frames per second (absolute schedule from the first frame)\n"
    "  --hashes     print \"SEQUENCE FNV1A64\" per picture instead of writing frames\n"
    "  --raw        with --pattern: write the pictures as raw BGRA, without headers\n";

struct Options {
    std::uint64_t firstSequence = 0;
    std::optional<double> fps;
    std::optional<std::uint64_t> pattern;
    bool hashes = false;
    bool raw = false;
};

bool parseUnsigned(const char* text, std::uint64_t* out) {
    const char* end = text + std::strlen(text);
    const auto [p, ec] = std::from_chars(text, end, *out);
    return *text != '\0' && ec == std::errc() && p == end;
}

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--first-sequence" && hasValue) {
            if (!parseUnsigned(argv[++i], &o.firstSequence)) return std::nullopt;
        } else if (arg == "--pattern" && hasValue) {
            std::uint64_t n = 0;
            if (!parseUnsigned(argv[++i], &n)) return std::nullopt;
            o.pattern = n;
        } else if (arg == "--fps" && hasValue) {
            char* end = nullptr;
            const double fps = std::strtod(argv[++i], &end);
            if (*end != '\0' || !std::isfinite(fps) || fps <= 0) return std::nullopt;
            o.fps = fps;
        } else if (arg == "--hashes") {
            o.hashes = true;
        } else if (arg == "--raw") {
            o.raw = true;
        } else {
            return std::nullopt;
        }
    }
    if (o.raw && !o.pattern) return std::nullopt;
    if (o.hashes && o.raw) return std::nullopt;
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const auto options = parse(argc, argv);
    if (!options) {
        std::fputs(kUsage, stderr);
        return 64;
    }
    std::signal(SIGPIPE, SIG_IGN);
    if (!options->hashes && !options->raw && ::isatty(STDOUT_FILENO)) {
        std::fputs(
            "orvane-framewriter: will not write the frame stream to a terminal; pipe it into "
            "`feedbridge stream`\n",
            stderr);
        return 1;
    }
    orvane::enlargePipe(STDOUT_FILENO);

    // One buffer holds header and payload, so each frame is a single write.
    const std::size_t headerBytes = options->raw ? 0 : orvane::FrameHeaderBytes;
    std::vector<std::uint8_t> frame(headerBytes + orvane::FrameBytes);
    const std::span<std::uint8_t> payload(frame.data() + headerBytes, orvane::FrameBytes);

    const auto start = std::chrono::steady_clock::now();
    std::uint64_t written = 0;
    for (;; ++written) {
        const std::uint64_t sequence = options->firstSequence + written;
        if (options->pattern) {
            if (written == *options->pattern) break;
            orvane::framewriter::drawPattern(sequence, payload);
        } else {
            const RawRead read = readRawFrame(STDIN_FILENO, payload);
            if (read.outcome == RawRead::Outcome::End) break;
            if (read.outcome != RawRead::Outcome::Frame) {
                const std::uint64_t total = written * orvane::FrameBytes + read.received;
                if (read.outcome == RawRead::Outcome::Failed) {
                    std::fprintf(stderr,
                                 "orvane-framewriter: reading stdin failed in frame %llu: %s\n",
                                 static_cast<unsigned long long>(written), std::strerror(errno));
                } else {
                    std::fprintf(
                        stderr,
                        "orvane-framewriter: input ended inside frame %llu: received %zu of "
                        "%zu bytes (%llu bytes in all, %llu whole frames). Input must be raw "
                        "%ux%u BGRA, %zu bytes per frame; is the size or pixel format of "
                        "the source different (ffmpeg: -pix_fmt bgra -s %ux%u -f rawvideo)?\n",
                        static_cast<unsigned long long>(written), read.received, orvane::FrameBytes,
                        static_cast<unsigned long long>(total),
                        static_cast<unsigned long long>(written), orvane::FrameWidth,
                        orvane::FrameHeight, orvane::FrameBytes, orvane::FrameWidth,
                        orvane::FrameHeight);
                }
                return 1;
            }
        }
        if (options->hashes) {
            std::printf("%llu %016llx\n", static_cast<unsigned long long>(sequence),
                        static_cast<unsigned long long>(orvane::framewriter::fnv1a64(payload)));
            // Hashing a live stream: each line as soon as its frame has arrived.
            if (!options->pattern) std::fflush(stdout);
            continue;
        }
        if (options->fps) {
            std::this_thread::sleep_until(
                start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(double(written) / *options->fps)));
        }
        if (!options->raw) {
            const auto header = orvane::encodeHeader(sequence);
            std::copy(header.begin(), header.end(), frame.begin());
        }
        if (!writeFull(STDOUT_FILENO, frame)) {
            std::fprintf(stderr, "orvane-framewriter: writing frame %llu failed: %s\n",
                         static_cast<unsigned long long>(written),
                         errno == EPIPE ? "the reader closed the stream" : std::strerror(errno));
            return 1;
        }
    }
    std::fflush(stdout);
    return 0;
}
