// Command-line parsing of hostos-read.
#include "tools/read/ReadOptions.h"

#include <charconv>
#include <cmath>

#include "cli/CommandLine.h"

namespace hostos::tools {

namespace {

// Declares the options of hostos-read on a CLI11 app, checks how they combine, and joins both
// steps for a plain argument list. The callbacks keep the pointer to the ReadOptions, so it must
// outlive the parsing. Validators see the text before the callbacks store it, which is why the
// callbacks ignore the parser's result. completeReadOptions has to run after parsing, since it
// compares fields set by several options and fills in the snapshot default.
bool parseUnsigned(const std::string& text, std::uint64_t* out) {
    const char* end = text.data() + text.size();
    // For an unsigned type from_chars accepts no sign, and it skips no spaces. Overflow shows in
    // ec and trailing text in p: "12x" stops before the x and fails, though *out already holds 12.
    const auto [p, ec] = std::from_chars(text.data(), end, *out);
    return !text.empty() && ec == std::errc() && p == end;
}

// A whole number above 0, or the reason it is not.
std::string positiveCount(const std::string& text) {
    std::uint64_t n = 0;
    // A number beyond 64 bits fails the parse and gets the same message as 0 or letters.
    if (!parseUnsigned(text, &n) || n == 0)
        return "wants a whole number above 0, not '" + text + "'";
    return {};
}

}  // namespace

void addReadOptions(CLI::App& app, ReadOptions* o) {
    app.description(
        "Reads a camera's source stream (default: the first device that has one) as a video\n"
        "application does, until --frames or --seconds is reached or SIGINT/SIGTERM arrives.\n"
        "The platform daemon is the one of HOSTOS_RUNTIME_DIR.");
    app.add_option("--uid", o->uid, "the camera with this unique identifier")->type_name("UID");
    app.add_option("--name", o->name, "the camera with this name")->type_name("NAME");
    // Makes the callback for one flag: the outer lambda fixes the wanted output, the inner one
    // runs when the flag is given. The inner one copies both values, so it stays valid after this
    // function has returned.
    const auto video = [o](VideoOutput wanted) {
        return [o, wanted] {
            // Whichever of the two flags comes second finds the other's value here and throws, so
            // their order does not matter.
            if (o->video != VideoOutput::None && o->video != wanted)
                throw CLI::ValidationError("--y4m and --raw exclude each other");
            o->video = wanted;
        };
    };
    app.add_flag_callback(
        "--y4m", video(VideoOutput::Y4m),
        "YUV4MPEG2 on stdout: 4:4:4 planes, BT.601 full range (C444 XCOLORRANGE=FULL)");
    app.add_flag_callback("--raw", video(VideoOutput::Raw),
                          "raw BGRA on stdout, pixel-exact, rows without padding");
    app.add_option("--png-dir", o->pngDir,
                   "PNG snapshots DIR/frame-NNNNNN.png (RGBA, lossless); every 30 frames unless\n"
                   "--png-every or --png-at says otherwise")
        ->type_name("DIR");
    app.add_option_function<std::string>(
           "--png-every", [o](const std::string& text) { parseUnsigned(text, &o->pngEvery); },
           "a snapshot every N frames")
        ->type_name("N")
        ->check(CLI::Validator(positiveCount, ""));
    app.add_option_function<std::string>(
           "--png-at",
           [o](const std::string& text) {
               std::size_t start = 0;
               // For "3,10" the pieces start at 0 and 2; the last one ends at the text's size, 4,
               // which sets start to 5 and ends the loop.
               while (start <= text.size()) {
                   const std::size_t comma = std::min(text.find(',', start), text.size());
                   std::uint64_t index = 0;
                   parseUnsigned(text.substr(start, comma - start), &index);
                   o->pngAt.insert(index);
                   start = comma + 1;
               }
           },
           "snapshots of these frames (indices counted from 0)")
        ->type_name("I,J,...")
        ->check(CLI::Validator(
            [](const std::string& text) -> std::string {
                std::size_t start = 0;
                // Splits the text exactly as the callback does. The <= lets a trailing comma yield
                // an empty last piece, which fails the parse, so "1," and "1,,2" are refused.
                // Index 0 passes, unlike in positiveCount.
                while (start <= text.size()) {
                    const std::size_t comma = std::min(text.find(',', start), text.size());
                    std::uint64_t index = 0;
                    if (!parseUnsigned(text.substr(start, comma - start), &index))
                        return "wants frame indices separated by commas, not '" + text + "'";
                    start = comma + 1;
                }
                return {};
            },
            ""));
    app.add_option_function<std::string>(
           "--frames",
           [o](const std::string& text) {
               std::uint64_t n = 0;
               parseUnsigned(text, &n);
               o->frames = n;
           },
           "stop after N frames")
        ->type_name("N")
        ->check(CLI::Validator(positiveCount, ""));
    app.add_option_function<std::string>(
           "--seconds", [o](const std::string& text) { o->seconds = std::stod(text); },
           "stop after S seconds")
        ->type_name("S")
        ->check(CLI::Validator(
            [](const std::string& text) -> std::string {
                char* end = nullptr;
                const double s = std::strtod(text.c_str(), &end);
                // strtod stops at the first character it cannot use, so "5s" leaves *end at the s.
                // It also accepts "inf" and "nan" and returns infinity for 1e999; isfinite refuses
                // these.
                if (text.empty() || *end != '\0' || !std::isfinite(s) || s <= 0)
                    return "wants a positive number, not '" + text + "'";
                return {};
            },
            ""));
    app.add_option("--stats", o->statsPath,
                   "statistics as JSON (a summary always goes to stderr unless --quiet)")
        ->type_name("FILE");
    app.add_option(
           "--log", o->logPath,
           "one JSON line per frame: index, presentation and arrival times (ns), FNV-1a 64\n"
           "hash of the pixels, the colour when all pixels are equal")
        ->type_name("FILE");
    app.add_flag("-q,--quiet", o->quiet, "no summary on stderr");
}

bool completeReadOptions(ReadOptions* o, std::string* error) {
    if (o->uid && o->name) {
        *error = "--uid and --name exclude each other";
        return false;
    }
    // A pngEvery of 0 means that the option was not given, which is unambiguous because
    // positiveCount refuses 0 on the command line.
    if ((o->pngEvery != 0 || !o->pngAt.empty()) && !o->pngDir) {
        *error = "--png-every and --png-at need --png-dir";
        return false;
    }
    // The default applies only when neither choice was made: --png-dir with --png-at leaves
    // pngEvery at 0.
    if (o->pngDir && o->pngEvery == 0 && o->pngAt.empty()) o->pngEvery = 30;
    return true;
}

// Has three outcomes: complete options, options with only the help mark to go by, or none with the
// reason in *error. A false from parseArguments covers both a help request and bad arguments, and
// `help` tells them apart. A help request skips the combination checks.
std::optional<ReadOptions> parseReadOptions(const std::vector<std::string>& args,
                                            std::string* error) {
    // Declared before the app, whose callbacks hold its address, so it is destroyed after it.
    ReadOptions o;
    CLI::App app("", "hostos-read");
    addReadOptions(app, &o);
    bool help = false;
    if (!parseArguments(app, args, &help, error)) {
        if (!help) return std::nullopt;
        o.help = true;
        return o;
    }
    if (!completeReadOptions(&o, error)) return std::nullopt;
    return o;
}

}  // namespace hostos::tools
