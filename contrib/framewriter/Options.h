// orvane-framewriter's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frames/Placement.h"
#include "frames/VideoInput.h"

namespace orvane::framewriter {

using frames::FitMode;
using frames::InputSource;

extern const char* const kUsage;

struct Options {
    std::vector<InputSource> inputs;     // decoded, one after another
    std::optional<std::string> rawFile;  // --raw: raw BGRA from this file ("-": standard input)
    std::optional<std::uint64_t> pattern;
    bool rawOutput = false;  // --pattern --raw: pictures without headers
    std::uint64_t firstSequence = 0;
    std::optional<double> fps;  // decoded: the output rate (default 30); others: the pace
    bool pace = true;           // decoded input only; --no-pace clears it
    FitMode fit = FitMode::Letterbox;
    bool loop = false;
    std::int64_t seekMicroseconds = 0;
    std::optional<std::int64_t> durationMicroseconds;
    bool hashes = false;
    bool verbose = false;
};

// Parses argv. On a wrong command line returns nothing with `error` set to one line saying what is
// wrong.
std::optional<Options> parseOptions(int argc, const char* const* argv, std::string* error);

}  // namespace orvane::framewriter
