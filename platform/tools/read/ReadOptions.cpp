// Command-line parsing of hostos-read.
#include "read/ReadOptions.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace hostos::tools {

const char* const kReadUsage =
    "usage: hostos-read [--uid UID | --name NAME] [--y4m | --raw]\n"
    "                   [--png-dir DIR [--png-every N] [--png-at I,J,...]]\n"
    "                   [--frames N] [--seconds S] [--stats FILE] [--log FILE] [--quiet]\n"
    "Reads a camera's source stream (default: the first device that has one) as a video\n"
    "application does, until --frames or --seconds is reached or SIGINT/SIGTERM arrives.\n"
    "  --y4m          YUV4MPEG2 on stdout: 4:4:4 planes, BT.601 full range (C444 "
    "XCOLORRANGE=FULL)\n"
    "  --raw          raw BGRA on stdout, pixel-exact, rows without padding\n"
    "  --png-dir DIR  PNG snapshots DIR/frame-NNNNNN.png (RGBA, lossless); every 30 frames unless\n"
    "                 --png-every N or --png-at I,J (frame indices counted from 0) says otherwise\n"
    "  --stats FILE   statistics as JSON (a summary always goes to stderr unless --quiet)\n"
    "  --log FILE     one JSON line per frame: index, presentation and arrival times (ns),\n"
    "                 FNV-1a 64 hash of the pixels, the colour when all pixels are equal\n";

namespace {

bool parseUnsigned(const std::string& text, std::uint64_t* out) {
    const char* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data(), end, *out);
    return !text.empty() && ec == std::errc() && p == end;
}

}  // namespace

std::optional<ReadOptions> parseReadOptions(const std::vector<std::string>& args,
                                            std::string* error) {
    ReadOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const auto value = [&]() -> const std::string* {
            if (i + 1 >= args.size()) {
                *error = arg + " needs a value";
                return nullptr;
            }
            return &args[++i];
        };
        const auto count = [&](std::uint64_t* out, bool allowZero) {
            const std::string* v = value();
            if (v == nullptr) return false;
            if (!parseUnsigned(*v, out) || (!allowZero && *out == 0)) {
                *error = arg + " wants a whole number" + (allowZero ? "" : " above 0") + ", not '" +
                         *v + "'";
                return false;
            }
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--uid" || arg == "--name") {
            const std::string* v = value();
            if (v == nullptr) return std::nullopt;
            (arg == "--uid" ? o.uid : o.name) = *v;
        } else if (arg == "--y4m" || arg == "--raw") {
            const VideoOutput wanted = arg == "--y4m" ? VideoOutput::Y4m : VideoOutput::Raw;
            if (o.video != VideoOutput::None && o.video != wanted) {
                *error = "--y4m and --raw exclude each other";
                return std::nullopt;
            }
            o.video = wanted;
        } else if (arg == "--png-dir" || arg == "--stats" || arg == "--log") {
            const std::string* v = value();
            if (v == nullptr) return std::nullopt;
            (arg == "--png-dir" ? o.pngDir : arg == "--stats" ? o.statsPath : o.logPath) = *v;
        } else if (arg == "--png-every") {
            if (!count(&o.pngEvery, false)) return std::nullopt;
        } else if (arg == "--png-at") {
            const std::string* v = value();
            if (v == nullptr) return std::nullopt;
            std::size_t start = 0;
            while (start <= v->size()) {
                const std::size_t comma = std::min(v->find(',', start), v->size());
                std::uint64_t index = 0;
                if (!parseUnsigned(v->substr(start, comma - start), &index)) {
                    *error = "--png-at wants frame indices separated by commas, not '" + *v + "'";
                    return std::nullopt;
                }
                o.pngAt.insert(index);
                start = comma + 1;
            }
        } else if (arg == "--frames") {
            std::uint64_t n = 0;
            if (!count(&n, false)) return std::nullopt;
            o.frames = n;
        } else if (arg == "--seconds") {
            const std::string* v = value();
            if (v == nullptr) return std::nullopt;
            char* end = nullptr;
            const double s = std::strtod(v->c_str(), &end);
            if (v->empty() || *end != '\0' || !std::isfinite(s) || s <= 0) {
                *error = "--seconds wants a positive number, not '" + *v + "'";
                return std::nullopt;
            }
            o.seconds = s;
        } else if (arg == "--quiet" || arg == "-q") {
            o.quiet = true;
        } else {
            *error = "unknown argument '" + arg + "'";
            return std::nullopt;
        }
    }
    if (o.uid && o.name) {
        *error = "--uid and --name exclude each other";
        return std::nullopt;
    }
    if ((o.pngEvery != 0 || !o.pngAt.empty()) && !o.pngDir) {
        *error = "--png-every and --png-at need --png-dir";
        return std::nullopt;
    }
    if (o.pngDir && o.pngEvery == 0 && o.pngAt.empty()) o.pngEvery = 30;
    return o;
}

}  // namespace hostos::tools
