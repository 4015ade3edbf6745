// The platform programs' command-line style.
#include "cli/CommandLine.h"

#include <cstdio>

namespace hostos::tools {

// Reads the app's name while building the version text, so the app must be named before this call;
// a later name would not show in the --version line.
void useCommonStyle(CLI::App& app) {
    auto formatter = std::make_shared<CLI::Formatter>();
    formatter->column_width(24);
    app.formatter(formatter);
    app.set_version_flag("--version", app.get_name() + " " + platformVersion(),
                         "Print the version and exit");
}

const char* platformVersion() {
    return HOSTOS_VERSION;
}

bool parseArguments(CLI::App& app, const std::vector<std::string>& args, bool* help,
                    std::string* error, std::string* version) {
    *help = false;
    error->clear();
    if (version != nullptr) version->clear();
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them backwards
    // CLI11 reports help, version and mistakes alike by throwing. The help and version types
    // derive from ParseError, so their handlers must stand before it, or --help would come back as
    // an error.
    try {
        app.parse(reversed);
        return true;
    } catch (const CLI::CallForHelp&) {
        *help = true;
    } catch (const CLI::CallForAllHelp&) {
        *help = true;
    } catch (const CLI::CallForVersion& e) {
        if (version != nullptr) {
            *version = e.what();
        } else {
            *help = true;
        }
    } catch (const CLI::ParseError& e) {
        *error = e.what();
    }
    return false;
}

std::optional<int> parseCommandLine(CLI::App& app, int argc, const char* const* argv) {
    bool help = false;
    std::string error, version;
    // Skips the program's name: argc 3 gives two arguments. With argc 0 both ends are argv and the
    // list is empty.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (parseArguments(app, args, &help, &error, &version)) return std::nullopt;
    // parseArguments sets at most one of version, help and error, so what is left after these two
    // tests is a wrong command line.
    if (!version.empty()) {
        std::printf("%s\n", version.c_str());
        return 0;
    }
    if (help) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    }
    std::fprintf(stderr, "%s: %s\n", app.get_name().c_str(), error.c_str());
    std::fputs(app.help().c_str(), stderr);
    return kUsageStatus;
}

}  // namespace hostos::tools
