// One command-line style for the platform's programs (the daemon and its tools), on CLI11.
//
// `--help` or `-h` prints the program's usage on standard output and ends it with status 0, and
// `--version` the line `<program> <version>` (the form help2man reads). A wrong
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

// Gives app the platform programs' usage layout and their --version flag (the app's name and the
// platform's version).
void useCommonStyle(CLI::App& app);

// The platform's version, as --version prints it after the program's name.
const char* platformVersion();

// Parses argv with app. None when the program goes on; else the status it must end with, the usage
// or the error already printed.
std::optional<int> parseCommandLine(CLI::App& app, int argc, const char* const* argv);

// Parses args (argv[1..]) with app and prints nothing: the reason in *error when it is wrong.
// False also for --help (then *error is empty and *help set) and for --version (then *error is
// empty and *version holds the version line; without a version pointer it reads as --help).
bool parseArguments(CLI::App& app, const std::vector<std::string>& args, bool* help,
                    std::string* error, std::string* version = nullptr);

}  // namespace hostos::tools
