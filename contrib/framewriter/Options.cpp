// Parsing orvane-framewriter's command line.
#include "contrib/framewriter/Options.h"

extern "C" {
#include <libavutil/parseutils.h>
}

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace orvane::framewriter {

// Turns the command line into an Options value, or into one line of text saying what is wrong.
// parseOptions walks the arguments once, storing each option as it comes and checking its value by
// itself. After the loop it settles which kind of input is meant, generated pictures, raw frames
// or decoded video, and refuses options that do not fit that kind. These checks wait for the end
// of the loop because options may come in any order. The usage text is a plain constant that the
// parser itself does not print.
const char* const kUsage =
    "usage: orvane-framewriter [options] INPUT...     decode video files, URLs or devices\n"
    "       orvane-framewriter --raw [options] [FILE] raw 1280x720 BGRA (default: stdin)\n"
    "       orvane-framewriter --pattern N [--raw] [options]\n"
    "Writes the frame stream of `feedbridge stream` on stdout: a 32-byte header before each\n"
    "1280x720 BGRA frame, sequences counting up from S (default 0).\n"
    "An INPUT is anything libavformat reads: a file, a URL, - for a video on stdin (Y4M or any\n"
    "container that streams), or a device with --format (v4l2 /dev/video0, x11grab :0, lavfi\n"
    "testsrc2). Pictures are fitted into 1280x720 and converted to 30 fps by presentation time\n"
    "(repeated or dropped), and written at that pace; they are turned upright as the video's\n"
    "rotation says, and deinterlaced when it is interlaced. A still picture (PNG, JPEG, any\n"
    "input of one picture) is written steadily until --duration ends or the writer is stopped.\n"
    "  --fit letterbox|crop|stretch  keep the whole picture with black bars (default), fill the\n"
    "                      frame and cut the overhang, or fill it ignoring the aspect\n"
    "  --loop              play the inputs again and again (not stdin)\n"
    "  --seek T            start T into each input (seconds, or [HH:]MM:SS[.m])\n"
    "  --duration T        play at most T of each input\n"
    "  --no-pace           write as fast as the reader reads (frame-rate conversion stays)\n"
    "  --format NAME       the input format or capture device (as ffmpeg -f)\n"
    "  --option KEY=VALUE  an option for the input format or device (video_size=640x480 ...)\n"
    "  --verbose           libav's own warnings on stderr\n"
    "  --raw               raw BGRA frames without headers: read from FILE or stdin (3686400\n"
    "                      bytes per frame, rows without padding); with --pattern, written\n"
    "  --pattern N         generate N moving, numbered test pictures instead of reading input\n"
    "  --fps F             decoded input: the output rate (default and at most 30, the\n"
    "                      camera's); raw input and patterns: write at most F frames per\n"
    "                      second (default: as fast as read)\n"
    "  --first-sequence S  the first frame's sequence (default 0)\n"
    "  --hashes            print \"SEQUENCE FNV1A64\" per picture instead of writing frames\n"
    "Progress (frames, fps, repeated and dropped) goes to stderr when it is a terminal.\n";

namespace {

// Accepts a whole decimal number and nothing around it. std::from_chars takes no leading space or
// sign here and reports a number beyond 64 bits as an error, while p == end refuses trailing text:
// "12x" stops at the x and gives false although *out already holds 12. So *out means nothing after
// false.
bool parseUnsigned(const char* text, std::uint64_t* out) {
    const char* end = text + std::strlen(text);
    const auto [p, ec] = std::from_chars(text, end, *out);
    return *text != '\0' && ec == std::errc() && p == end;
}

// The last argument makes av_parse_time read a duration, not a date: "90" and "00:01:30" both give
// 90000000. Durations may carry a minus sign, which the final test refuses.
bool parseTime(const char* text, std::int64_t* microseconds) {
    return *text != '\0' && av_parse_time(microseconds, text, 1) >= 0 && *microseconds >= 0;
}

}  // namespace

// A repeated option overwrites its earlier value, except --option, which adds another pair. Inputs
// collect in the order given, and *error is left alone on success.
std::optional<Options> parseOptions(int argc, const char* const* argv, std::string* error) {
    Options o;
    bool raw = false;
    std::string format;
    std::vector<std::pair<std::string, std::string>> formatOptions;
    std::vector<std::string> positional;
    std::string fpsText;
    // Sets the message and yields the empty result in one expression, so each check can end with
    // `return fail(...)`.
    const auto fail = [&](std::string why) {
        *error = std::move(why);
        return std::nullopt;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        // An option that reads `value` below must also be listed here. Otherwise `value` could be
        // null when it is used, and the word after the option would be parsed a second time as an
        // argument of its own.
        const bool takesValue = arg == "--first-sequence" || arg == "--pattern" || arg == "--fps" ||
                                arg == "--fit" || arg == "--seek" || arg == "--duration" ||
                                arg == "--format" || arg == "--option";
        if (takesValue) {
            if (value == nullptr) return fail(arg + " needs a value");
            // Steps over the value whatever it looks like: `--fit --loop` takes --loop as the fit
            // mode and fails there, rather than switching looping on.
            ++i;
        }
        if (arg == "--first-sequence") {
            if (!parseUnsigned(value, &o.firstSequence))
                return fail("--first-sequence: not a number: " + std::string(value));
        } else if (arg == "--pattern") {
            std::uint64_t n = 0;
            if (!parseUnsigned(value, &n))
                return fail("--pattern: not a number: " + std::string(value));
            o.pattern = n;
        } else if (arg == "--fps") {
            char* end = nullptr;
            const double fps = std::strtod(value, &end);
            // strtod also reads "inf" and "nan", hence isfinite; an empty value gives 0 and falls
            // to the lower bound. The limit of 1000 holds for all kinds of input, and decoded
            // input gets its tighter one after the loop.
            if (*end != '\0' || !std::isfinite(fps) || fps <= 0 || fps > 1000)
                return fail("--fps: not a rate between 0 and 1000: " + std::string(value));
            o.fps = fps;
            fpsText = value;
        } else if (arg == "--fit") {
            const std::string v = value;
            if (v == "letterbox")
                o.fit = FitMode::Letterbox;
            else if (v == "crop")
                o.fit = FitMode::Crop;
            else if (v == "stretch")
                o.fit = FitMode::Stretch;
            else
                return fail("--fit: one of letterbox, crop, stretch, not " + v);
        } else if (arg == "--seek" || arg == "--duration") {
            std::int64_t us = 0;
            if (!parseTime(value, &us)) return fail(arg + ": not a time: " + std::string(value));
            if (arg == "--seek")
                o.seekMicroseconds = us;
            else
                o.durationMicroseconds = us;
        } else if (arg == "--format") {
            format = value;
        } else if (arg == "--option") {
            // Splits at the first '=', so the value may contain more of them or be empty, but the
            // key may not be empty. "video_size=640x480" becomes the pair video_size and 640x480.
            const char* eq = std::strchr(value, '=');
            if (eq == nullptr || eq == value)
                return fail("--option: not KEY=VALUE: " + std::string(value));
            formatOptions.emplace_back(std::string(value, eq), std::string(eq + 1));
        } else if (arg == "--no-pace") {
            o.pace = false;
        } else if (arg == "--loop") {
            o.loop = true;
        } else if (arg == "--hashes") {
            o.hashes = true;
        } else if (arg == "--raw") {
            raw = true;
        } else if (arg == "--verbose") {
            o.verbose = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // The size test lets a lone "-" pass on to the positional arguments, where it stands
            // for standard input.
            return fail("unknown option " + arg);
        } else {
            positional.push_back(arg);
        }
    }

    // Collects the options that have a meaning for decoded input alone, judged by whether they
    // moved a field off its default. A new option of that sort has to join this list, or --pattern
    // and --raw would silently accept it.
    const bool decodeOnly = !format.empty() || !formatOptions.empty() || o.loop ||
                            o.seekMicroseconds != 0 || o.durationMicroseconds || !o.pace ||
                            o.fit != FitMode::Letterbox;
    // Patterns come before the raw branch because --raw changes its meaning with them: here it
    // chooses the output form, below it names the input form.
    if (o.pattern) {
        if (!positional.empty()) return fail("--pattern reads no input");
        if (decodeOnly) return fail("--pattern takes none of the options for decoded input");
        if (raw && o.hashes) return fail("--raw and --hashes exclude each other");
        o.rawOutput = raw;
        return o;
    }
    if (raw) {
        if (positional.size() > 1) return fail("--raw reads one input");
        if (decodeOnly)
            return fail(
                "--raw input is neither decoded nor fitted: drop the options for decoded input");
        // No name means standard input, written as "-" so that rawFile is set either way; run()
        // picks the raw source by that.
        o.rawFile = positional.empty() ? "-" : positional.front();
        return o;
    }
    if (positional.empty()) {
        return fail(
            "no input: name a video file, URL or device, - for a video on stdin, --raw for "
            "raw BGRA on stdin, or --pattern N");
    }
    if (o.fps && *o.fps > 30) {
        // The camera shows 30 frames a second: more would play in slow motion.
        return fail(
            "--fps: decoded input is converted to at most 30 frames a second, the "
            "camera's rate, not " +
            fpsText);
    }
    // Each input gets its own copy of the one format and option list. The test for "-" sits inside
    // the loop because standard input may stand anywhere among several inputs.
    for (const std::string& p : positional) {
        if (p == "-" && o.loop) return fail("--loop cannot play standard input again");
        o.inputs.push_back({p, format, formatOptions});
    }
    return o;
}

}  // namespace orvane::framewriter
