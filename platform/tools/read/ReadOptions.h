// The command line of hostos-read.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace hostos::tools {

enum class VideoOutput { None, Y4m, Raw };

struct ReadOptions {
    std::optional<std::string> uid;   // --uid: the device's unique identifier
    std::optional<std::string> name;  // --name: the device's name
    VideoOutput video = VideoOutput::None;
    std::optional<std::string> pngDir;
    std::uint64_t pngEvery = 0;     // 0: none by period
    std::set<std::uint64_t> pngAt;  // frame indices, counted from 0
    std::optional<std::uint64_t> frames;
    std::optional<double> seconds;
    std::optional<std::string> statsPath;
    std::optional<std::string> logPath;
    bool quiet = false;
    bool help = false;
};

// hostos-read's command line, filling *options as it parses (cli/CommandLine.h style).
void addReadOptions(CLI::App& app, ReadOptions* options);
// What the parser alone cannot see (options that exclude or need each other) and the defaults
// they imply: --png-dir without --png-every or --png-at takes a snapshot every 30 frames. False,
// with the reason in *error, on a wrong combination.
bool completeReadOptions(ReadOptions* options, std::string* error);

// Both, on argv[1..]. On a wrong command line returns none with the reason in *error; --help sets
// help.
std::optional<ReadOptions> parseReadOptions(const std::vector<std::string>& args,
                                            std::string* error);

}  // namespace hostos::tools
