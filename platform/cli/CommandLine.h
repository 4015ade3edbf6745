// One command-line style for the platform's programs (the daemon and its tools), on CLI11.
//
// `--help` or `-h` prints the program's usage on standard output and ends it with status 0. A wrong
// command line prints `<program>: <what is wrong>` and then the usage on standard error, and ends
// it with status 64. With subcommands, the usage is the chosen subcommand's. Nothing here reads or
// writes anything else; a program calls it once at the start of main, on the main thread.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

namespace hostos::tools {

// The status of a wrong command line (EX_USAGE).
inline constexpr int kUsageStatus = 64;

// Gives app the platform programs' usage layout.
void useCommonStyle(CLI::App& app);

// Parses argv with app. None when the program goes on; else the status it must end with, the usage
// or the error already printed.
std::optional<int> parseCommandLine(CLI::App& app, int argc, const char* const* argv);

// Parses args (argv[1..]) with app and prints nothing: the reason in *error when it is wrong.
// False also for --help (then *error is empty and *help set).
bool parseArguments(CLI::App& app, const std::vector<std::string>& args, bool* help,
                    std::string* error);

}  // namespace hostos::tools
