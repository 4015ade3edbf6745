// hostos-pipewire: publishes every camera of the platform daemon as a PipeWire Video/Source node,
// so that ordinary video programs (GStreamer's pipewiresrc, browsers through the camera portal,
// V4L2 programs under PipeWire's compatibility layer) read them. Runs until SIGINT or SIGTERM.
#include <pipewire/pipewire.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "cli/CommandLine.h"
#include "tools/pipewire/Export.h"

namespace {

// Reads the command line, runs an exporter on one PipeWire main loop, and writes the exporter's
// counters as JSON if asked. main blocks in the loop until a signal source quits it, then takes
// the counters while the exporter still exists. Teardown reverses the set-up: exporter, signal
// sources, loop, library. Counters that were never filled in are how a runtime error during the
// run reaches the exit code.
struct Options {
    bool quiet = false;
    std::optional<std::string> statsPath;
    hostos::tools::pipewire::ExportOptions exportOptions;
};

// Takes one to seven digits and nothing else, so signs, spaces and units are refused and std::stol
// can neither throw nor overflow. The largest value is 9,999,999 ms, a little under three hours;
// "0" passes the digit test and is refused by the range test.
std::optional<std::chrono::milliseconds> milliseconds(const std::string& text) {
    if (text.empty() || text.size() > 7 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const long value = std::stol(text);
    if (value < 1) return std::nullopt;
    return std::chrono::milliseconds(value);
}

// CLI11 runs the validator before the callback, and both use the same parse, so the callback may
// dereference the result without a test. The callback keeps `out`, which must therefore outlive
// the parsing.
void addMilliseconds(CLI::App& app, const std::string& name, std::chrono::milliseconds* out,
                     const std::string& description) {
    app.add_option_function<std::string>(
           name, [out](const std::string& text) { *out = *milliseconds(text); }, description)
        ->type_name("N")
        ->check(CLI::Validator(
            [](const std::string& text) -> std::string {
                return milliseconds(text) ? "" : "takes a number of milliseconds";
            },
            ""));
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app(
        "Publishes every camera of the platform daemon (HOSTOS_RUNTIME_DIR) as a PipeWire\n"
        "Video/Source node while a PipeWire daemon is reachable (XDG_RUNTIME_DIR or\n"
        "PIPEWIRE_REMOTE), and reconnects when PipeWire returns. Runs until SIGINT or SIGTERM.",
        "hostos-pipewire");
    hostos::tools::useCommonStyle(app);
    app.add_flag("--quiet", options.quiet, "log nothing but errors that end the program");
    app.add_option("--stats", options.statsPath,
                   "write the frame counters of every node as JSON to FILE on exit")
        ->type_name("FILE");
    addMilliseconds(app, "--poll-ms", &options.exportOptions.poll,
                    "look at the camera list every N ms (default 500)");
    addMilliseconds(app, "--retry-ms", &options.exportOptions.retry,
                    "try to reach PipeWire again every N ms while it is away (default 500)");
    // Leaving here needs no cleanup, because PipeWire is initialised only afterwards.
    if (const auto status = hostos::tools::parseCommandLine(app, argc, argv)) return *status;

    pw_init(nullptr, nullptr);
    pw_main_loop* loop = pw_main_loop_new(nullptr);
    if (loop == nullptr) {
        std::fprintf(stderr, "hostos-pipewire: cannot create a PipeWire loop: %s\n",
                     std::strerror(errno));
        return 1;
    }
    // PipeWire delivers the signal as an event in the loop's own thread, so this is an ordinary
    // call and not code in a signal handler. The lambda captures nothing, as it must to become a C
    // callback; the loop comes in through `data`.
    const auto quit = [](void* data, int) { pw_main_loop_quit(static_cast<pw_main_loop*>(data)); };
    spa_source* onInt = pw_loop_add_signal(pw_main_loop_get_loop(loop), SIGINT, quit, loop);
    spa_source* onTerm = pw_loop_add_signal(pw_main_loop_get_loop(loop), SIGTERM, quit, loop);

    const bool quiet = options.quiet;
    const auto log = [quiet](const std::string& line) {
        if (!quiet) std::fprintf(stderr, "hostos-pipewire: %s\n", line.c_str());
    };
    std::optional<nlohmann::json> stats;
    // The exporter's scope ends with this block, so it is destroyed before the loop it was given.
    // Its counters have to be copied out here, after the loop has returned.
    try {
        hostos::tools::pipewire::Export exporter(loop, options.exportOptions, log);
        pw_main_loop_run(loop);
        stats = exporter.stats();
    } catch (const std::runtime_error& e) {
        // Printed directly and not through log, so --quiet does not hide it. The cleanup below
        // still runs before the program returns 1.
        std::fprintf(stderr, "hostos-pipewire: %s\n", e.what());
    }
    // The sources belong to the loop and have to go while it still exists.
    pw_loop_destroy_source(pw_main_loop_get_loop(loop), onInt);
    pw_loop_destroy_source(pw_main_loop_get_loop(loop), onTerm);
    pw_main_loop_destroy(loop);
    pw_deinit();

    if (!stats) return 1;
    if (options.statsPath) {
        std::ofstream out(*options.statsPath);
        out << stats->dump(2) << "\n";
        // A stream that could not be opened stays in its failed state, so this one test also
        // catches a bad path.
        if (!out) {
            std::fprintf(stderr, "hostos-pipewire: cannot write %s\n", options.statsPath->c_str());
            return 1;
        }
    }
    return 0;
}
