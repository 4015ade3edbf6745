// Test bundles: copies of the built application bundle in a temporary folder, signed afresh with
// a test team for each case and altered as the case needs.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/Process.h"

namespace managertest {

inline constexpr std::string_view kInstallEntitlement =
    R"({"com.apple.developer.system-extension.install":true})";

// Daemon settings for runs that do not wait for the user.
inline const testsupport::Env kAutoApprove = {{"HOSTOS_AUTO_APPROVE", "1"}};

class TestBundle {
  public:
    // Copies the built application to dir/name and signs extmanager, feedbridge and vcamext as the
    // build does, with the test world's own team.
    TestBundle(const std::string& dir, const std::string& name);

    const std::string& path() const { return path_; }
    std::string extmanager() const { return path_ + "/Contents/MacOS/extmanager"; }
    std::string feedbridge() const { return path_ + "/Contents/MacOS/feedbridge"; }
    std::string info() const { return path_ + "/Contents/Info.plist"; }
    std::string extensionBundle() const;
    std::string extensionInfo() const { return extensionBundle() + "/Contents/Info.plist"; }
    std::string vcamext() const { return extensionBundle() + "/Contents/MacOS/vcamext"; }

  private:
    std::string path_;
};

// Sets (a value) or removes (none) one string entry of a property list file.
void setPlistString(const std::string& plist, const std::string& key,
                    std::optional<std::string> value);
// A string entry of a property list file, or none.
std::optional<std::string> plistString(const std::string& plist, const std::string& key);

// How a run of a program ended and what it printed; with jsonOutput each line of standard output
// is parsed as JSON (a line that is not one compact JSON object fails the test).
struct Outcome {
    testsupport::ExitStatus status;
    std::string out;
    std::string err;
    std::vector<nlohmann::json> lines;
};
Outcome runToEnd(const std::string& program, std::vector<std::string> args,
                 const testsupport::Env& env, bool jsonOutput = true);
std::vector<nlohmann::json> jsonLines(const std::string& out);

// The line objects extmanager writes.
nlohmann::json stateLine(std::string_view state);
nlohmann::json failedLine(std::int64_t code);

// Processes whose running executable lies under the folder (the installed extensions of a daemon).
std::vector<pid_t> processesRunningFrom(const std::string& folder);

}  // namespace managertest
