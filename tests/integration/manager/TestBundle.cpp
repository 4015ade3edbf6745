// Test bundles copied from the built application and signed for each case.
#include "TestBundle.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "SigningWorld.h"
#include "common/Identifiers.h"
#include "hostos/ns.h"

namespace managertest {

namespace fs = std::filesystem;

// The copy throws if it fails, for example when dir does not exist, so a constructed bundle is a
// complete one. path_ is set first because the paths handed to signWith are all built from it.
TestBundle::TestBundle(const std::string& dir, const std::string& name) : path_(dir + "/" + name) {
    fs::copy(ORVANE_APP, path_, fs::copy_options::recursive);
    const auto& world = signingtest::SigningWorld::get();
    const std::string team = world.team(signingtest::kOwnTeam);
    signingtest::signWith(extmanager(), team, orvane::ContainingAppIdentifier, kInstallEntitlement);
    // feedbridge joins the bundle once it is in the default build.
    if (fs::exists(feedbridge())) {
        signingtest::signWith(feedbridge(), team, orvane::kBridgeSigningIdentifier);
    }
    signingtest::signWith(vcamext(), team, orvane::kExtensionIdentifier,
                          R"({"com.apple.security.app-sandbox":true})");
}

std::string TestBundle::extensionBundle() const {
    return path_ + "/Contents/Library/SystemExtensions/" +
           std::string(orvane::kExtensionIdentifier) + ".systemextension";
}

namespace {

// Text that does not parse fails the running test without stopping it, and the caller goes on with
// an empty dictionary.
cf::Dictionary readPlist(const std::string& plist) {
    std::ifstream in(plist);
    std::stringstream text;
    text << in.rdbuf();
    auto list = ns::propertyListFromXML(text.str());
    EXPECT_TRUE(list) << plist;
    return list.value_or(cf::Dictionary{});
}

}  // namespace

void setPlistString(const std::string& plist, const std::string& key,
                    std::optional<std::string> value) {
    cf::Dictionary list = readPlist(plist);
    if (value) {
        list.entries[key] = *value;
    } else {
        list.entries.erase(key);
    }
    // The old content was read in full above, before trunc empties the file. The unnamed stream
    // closes at the end of this statement, so a program started next finds the whole list on disk.
    std::ofstream(plist, std::ios::trunc) << ns::propertyListToXML(list);
}

std::optional<std::string> plistString(const std::string& plist, const std::string& key) {
    return readPlist(plist).string(key);
}

std::vector<nlohmann::json> jsonLines(const std::string& out) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // With exceptions off, a bad line gives a discarded value. It is still appended below, so
        // lines keeps one entry for each line of output.
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << "not a JSON line: " << line;
        EXPECT_TRUE(parsed.is_object()) << line;
        // One compact object per line.
        EXPECT_EQ(line, parsed.dump()) << "not compact: " << line;
        lines.push_back(std::move(parsed));
    }
    // getline returns a last line with or without its newline, so only the whole text can show
    // that it is missing.
    EXPECT_TRUE(out.empty() || out.back() == '\n') << "last line unterminated: " << out;
    return lines;
}

Outcome runToEnd(const std::string& program, std::vector<std::string> args,
                 const testsupport::Env& env, bool jsonOutput) {
    testsupport::Process process(program, std::move(args), env);
    Outcome outcome;
    const auto status = process.waitFor(std::chrono::seconds(30));
    EXPECT_TRUE(status) << program << " did not end";
    if (!status) process.kill(SIGKILL);
    // After a kill this gives the program up to five seconds to end; a default ExitStatus stands
    // in if it still has not.
    outcome.status = process.waitFor(std::chrono::seconds(5)).value_or(testsupport::ExitStatus{});
    outcome.out = process.stdoutText();
    outcome.err = process.stderrText();
    if (jsonOutput) outcome.lines = jsonLines(outcome.out);
    return outcome;
}

nlohmann::json stateLine(std::string_view state) {
    return {{"state", state}};
}

nlohmann::json failedLine(std::int64_t code) {
    return {{"state", "failed"}, {"code", code}, {"domain", "OSSystemExtensionErrorDomain"}};
}

std::vector<pid_t> processesRunningFrom(const std::string& folder) {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        char target[PATH_MAX];
        // readlink adds no terminator, so n alone bounds the text. It fails for kernel threads and
        // for processes that have just ended, which are skipped.
        const ssize_t n = ::readlink((entry.path() / "exe").c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        // The added slash keeps out sibling folders: /tmp/a does not match /tmp/ab/tool.
        if (std::string_view(target, static_cast<std::size_t>(n)).starts_with(folder + "/")) {
            pids.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return pids;
}

}  // namespace managertest
