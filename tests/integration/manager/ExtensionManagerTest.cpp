// extmanager end to end: what inspect reports, the command line, the containing-app validation
// and the activation, replacement and deactivation of the extension through a private daemon.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "SigningWorld.h"
#include "TestBundle.h"
#include "common/Identifiers.h"
#include "testsupport/Paths.h"
#include "testsupport/PrivateDaemon.h"

namespace managertest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::PrivateDaemon;

// Runs the extmanager program out of bundle copies in temporary directories and compares its exit
// status, its JSON lines and its error output. The inspect tests need no daemon; the command-line
// and validation tests start one only to prove from its log that no request reached it. The
// activation tests go further and look at the daemon's extension store, both at its files and at
// the processes running from it. Bundles are altered before the program starts, since it is the
// altered copy that must be judged. The object here is the one line expected for every refused
// bundle.
const json kRefusal = {{"state", "failed"}, {"reason", "invalid-containing-app"}};

// The tests use this path in two ways: to find processes whose program lies below it and to read
// the installed Info.plist.
std::string extensionStore(const PrivateDaemon& daemon) {
    return daemon.stateDir() + "/extensions";
}

// ---- inspect ------------------------------------------------------------------------------------

struct InspectCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must be unique within its suite.
    const char* name;
    const char* folder;  // where the bundle copy goes
    std::function<std::string(TestBundle&, const std::string& dir)> prepare;  // gives the program
    // Compared as a whole object, so an unexpected additional key fails too.
    json expected;
};

class InspectTest : public ::testing::TestWithParam<InspectCase> {};

TEST_P(InspectTest, ReportsWhatValidationWouldLookAt) {
    signingtest::TempDir dir;
    TestBundle bundle(dir.path(), GetParam().folder);
    // Runs after the bundle has been created, and its return value decides which program is
    // started; one case returns a copy outside the bundle.
    const std::string program = GetParam().prepare(bundle, dir.path());
    // No daemon: inspect submits nothing.
    const auto outcome = runToEnd(program, {"inspect"}, {{"HOSTOS_RUNTIME_DIR", dir / "none"}});
    EXPECT_TRUE(outcome.status.exitedWith(0));
    // Fatal, since the next line reads the first entry. It also rules out progress lines beside
    // the report.
    ASSERT_EQ(outcome.lines.size(), 1u) << outcome.out;
    EXPECT_EQ(outcome.lines[0], GetParam().expected);
    EXPECT_EQ(outcome.err, "");
}

// Kept as a string so that cases can build near misses from it, by appending a character or
// changing a letter.
const std::string kApp(orvane::ContainingAppIdentifier);
const std::string kVersion(orvane::Version);

// Each case disturbs one or two properties and expects the others to stay as they were. Missing or
// unreadable values are reported as empty strings, with the keys still present. The application
// flag follows the bundle folder and the extension flag follows the embedded bundle, neither
// depending on what Info.plist says.
INSTANTIATE_TEST_SUITE_P(
    Bundles, InspectTest,
    ::testing::Values(InspectCase{"TheApplication",
                                  "Orvane.app",
                                  [](TestBundle& b, const std::string&) { return b.extmanager(); },
                                  {{"containingApp", kApp},
                                   {"version", kVersion},
                                   {"applicationBundle", true},
                                   {"extensionEmbedded", true}}},
                      InspectCase{
                          "AnotherApplicationWithoutVersion",
                          "Other.app",
                          [](TestBundle& b, const std::string&) {
                              // A foreign identifier is reported as found: inspect describes the
                              // bundle, and refusing it is left to the other two commands.
                              setPlistString(b.info(), "CFBundleIdentifier", "com.example.other");
                              setPlistString(b.info(), "CFBundleShortVersionString", std::nullopt);
                              return b.extmanager();
                          },
                          {{"containingApp", "com.example.other"},
                           {"version", ""},
                           {"applicationBundle", true},
                           {"extensionEmbedded", true}}},
                      InspectCase{"NoIdentifierNoVersionNoExtension",
                                  "Orvane.app",
                                  [](TestBundle& b, const std::string&) {
                                      setPlistString(b.info(), "CFBundleIdentifier", std::nullopt);
                                      setPlistString(b.info(), "CFBundleShortVersionString",
                                                     std::nullopt);
                                      // Removing the embedded bundle turns only extensionEmbedded
                                      // to false; the report is still made and the status stays 0.
                                      fs::remove_all(b.extensionBundle());
                                      return b.extmanager();
                                  },
                                  {{"containingApp", ""},
                                   {"version", ""},
                                   {"applicationBundle", true},
                                   {"extensionEmbedded", false}}},
                      InspectCase{"MalformedInfoPlist",
                                  "Orvane.app",
                                  [](TestBundle& b, const std::string&) {
                                      // The added tag follows the complete document and makes the
                                      // file ill-formed as a whole, so the intact part before it
                                      // must not be used either. The temporary stream closes at
                                      // the end of the statement, which puts the text in the file
                                      // before the program starts.
                                      std::ofstream(b.info(), std::ios::app) << "<dict>";
                                      return b.extmanager();
                                  },
                                  {{"containingApp", ""},
                                   {"version", ""},
                                   {"applicationBundle", true},
                                   {"extensionEmbedded", true}}},
                      InspectCase{"BundleThatIsNoApplication",
                                  "Orvane.bundle",
                                  [](TestBundle& b, const std::string&) { return b.extmanager(); },
                                  {{"containingApp", kApp},
                                   {"version", kVersion},
                                   {"applicationBundle", false},
                                   {"extensionEmbedded", true}}},
                      InspectCase{"PlainFolder",
                                  "Orvane.app",
                                  [](TestBundle& b, const std::string& dir) {
                                      // Beside an Info.plist that must not count.
                                      fs::create_directories(dir + "/plain/Contents");
                                      // The copied file is valid and names the right application,
                                      // so a program that accepted it would report a non-empty
                                      // identifier and version here.
                                      fs::copy(b.info(), dir + "/plain/Contents/Info.plist");
                                      fs::copy(b.extmanager(), dir + "/plain/extmanager");
                                      return dir + "/plain/extmanager";
                                  },
                                  {{"containingApp", ""},
                                   {"version", ""},
                                   {"applicationBundle", false},
                                   {"extensionEmbedded", false}}}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- command line -------------------------------------------------------------------------------

TEST(CommandLineTest, AnythingButOneCommandWordGivesStatus64AndNoOutput) {
    signingtest::TempDir dir;
    // An unaltered bundle, so that the arguments are the only reason left to refuse.
    TestBundle bundle(dir.path(), "Orvane.app");
    // With automatic approval a request that slipped through would not be held back waiting for an
    // answer.
    PrivateDaemon daemon(kAutoApprove);
    // The command must match exactly: another letter case, a trailing space, an empty word and a
    // second valid word all count as wrong usage, as does no word at all.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"activate", "inspect"}, {"Activate"}, {"INSPECT"}, {"activate "}, {""}, {"--help"},
    };
    for (const auto& args : cases) {
        const auto outcome = runToEnd(bundle.extmanager(), args, daemon.env());
        EXPECT_TRUE(outcome.status.exitedWith(64)) << ::testing::PrintToString(args);
        // The raw output is compared, not the parsed lines, so even a lone line break would fail.
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "");
    }
    // Checked once after the loop, which covers all the argument lists together.
    EXPECT_EQ(daemon.log().find("sysext:"), std::string::npos) << daemon.log();
}

// ---- containing-app validation ------------------------------------------------------------------

struct ValidationCase {
    const char* name;
    const char* folder;
    // Changes the bundle in place before either command runs; an empty function leaves the folder
    // name as the only difference.
    std::function<void(TestBundle&)> alter;
};

class ValidationTest : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(ValidationTest, RefusesWithoutSubmittingAnything) {
    signingtest::TempDir dir;
    TestBundle bundle(dir.path(), GetParam().folder);
    // Done once for both commands, so activate and deactivate judge the same altered bundle.
    GetParam().alter(bundle);
    PrivateDaemon daemon(kAutoApprove);
    // Deactivation is held to the same check as activation, although it installs nothing.
    for (const char* command : {"activate", "deactivate"}) {
        const auto outcome = runToEnd(bundle.extmanager(), {command}, daemon.env());
        EXPECT_TRUE(outcome.status.exitedWith(1)) << command;
        ASSERT_EQ(outcome.lines.size(), 1u) << outcome.out;
        // The reason is part of the comparison, so a failure for some other cause, such as a
        // daemon error, does not pass as a refusal.
        EXPECT_EQ(outcome.lines[0], kRefusal);
        EXPECT_EQ(outcome.err, "");
    }
    // The refusal has to come before any request: the daemon is reachable and would have logged
    // one.
    EXPECT_EQ(daemon.log().find("sysext:"), std::string::npos) << daemon.log();
}

INSTANTIATE_TEST_SUITE_P(
    Bundles, ValidationTest,
    ::testing::Values(ValidationCase{"AnotherIdentifier", "Orvane.app",
                                     [](TestBundle& b) {
                                         // The right identifier with one more character, which a
                                         // comparison by prefix would accept.
                                         setPlistString(b.info(), "CFBundleIdentifier", kApp + "2");
                                     }},
                      ValidationCase{"IdentifierInAnotherLetterCase", "Orvane.app",
                                     [](TestBundle& b) {
                                         std::string upper = kApp;
                                         // Works only while the identifier starts with a
                                         // lower-case letter; otherwise the text would stay the
                                         // same and the bundle would be valid. The comparison must
                                         // respect letter case.
                                         upper[0] = static_cast<char>(std::toupper(upper[0]));
                                         setPlistString(b.info(), "CFBundleIdentifier", upper);
                                     }},
                      ValidationCase{"NoIdentifier", "Orvane.app",
                                     [](TestBundle& b) {
                                         setPlistString(b.info(), "CFBundleIdentifier",
                                                        std::nullopt);
                                     }},
                      ValidationCase{"NotAnApplication", "Orvane.bundle", [](TestBundle&) {}},
                      ValidationCase{"NoExtensionBundle", "Orvane.app",
                                     [](TestBundle& b) { fs::remove_all(b.extensionBundle()); }}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- activation and deactivation ----------------------------------------------------------------

class ActivationTest : public ::testing::Test {
  protected:
    // Called for its effect alone, before a test body creates its first bundle; the result is not
    // used.
    void SetUp() override { signingtest::SigningWorld::get(); }
    // Belongs to the fixture and so outlives the daemon and the bundles that the test bodies
    // create as local objects.
    signingtest::TempDir dir_;
};

TEST_F(ActivationTest, WaitsForApprovalThenWritesOneFinalLine) {
    TestBundle bundle(dir_.path(), "Orvane.app");
    // No automatic approval here, so the request stays pending until hostos-approve is run below.
    PrivateDaemon daemon;
    // Started as a separate process instead of through runToEnd, because the test has to act while
    // the program is still waiting.
    testsupport::Process extmanager(bundle.extmanager(), {"activate"}, daemon.env());
    ASSERT_TRUE(
        extmanager.waitForStdoutLine(R"({"state":"approval-required"})", std::chrono::seconds(20)))
        << extmanager.stdoutText() << daemon.log();
    // The approval line is an interim state: the program must stay alive to report the outcome
    // later.
    EXPECT_TRUE(extmanager.running());

    const auto list =
        runToEnd(testsupport::binPath("hostos-approve"), {"list"}, daemon.env(), false);
    // The process id ties the waiting entry to this very run and not merely to the same extension.
    EXPECT_NE(list.out.find("waiting " + std::string(orvane::kExtensionIdentifier) + " team " +
                            std::string(signingtest::kOwnTeam) + " pid " +
                            std::to_string(extmanager.pid())),
              std::string::npos)
        << list.out;
    // Nothing may run from the store while the question is still open.
    EXPECT_TRUE(processesRunningFrom(extensionStore(daemon)).empty());

    const auto approval =
        runToEnd(testsupport::binPath("hostos-approve"),
                 {std::string(orvane::kExtensionIdentifier)}, daemon.env(), false);
    EXPECT_TRUE(approval.status.exitedWith(0)) << approval.err;

    const auto status = extmanager.waitFor(std::chrono::seconds(20));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(0));
    // The complete output is compared, so a repeated approval line or a second final line fails.
    EXPECT_EQ(jsonLines(extmanager.stdoutText()),
              (std::vector<json>{stateLine("approval-required"), stateLine("completed")}));
    EXPECT_EQ(extmanager.stderrText(), "");
    // Polled, since the extension's process may show up a little after extmanager has reported
    // completion.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return processesRunningFrom(extensionStore(daemon)).size() == 1; },
        std::chrono::seconds(10)));

    // The team stays approved: the next activation does not ask again.
    const auto again = runToEnd(bundle.extmanager(), {"activate"}, daemon.env());
    // Uses the same daemon, because the approval being tested was given to that one.
    EXPECT_TRUE(again.status.exitedWith(0));
    EXPECT_EQ(again.lines, std::vector<json>{stateLine("completed")});
}

TEST_F(ActivationTest, ReplacesAnInstalledCopyAndDeactivationRemovesIt) {
    PrivateDaemon daemon(kAutoApprove);
    TestBundle first(dir_.path(), "Orvane.app");
    const auto installed = runToEnd(first.extmanager(), {"activate"}, daemon.env());
    ASSERT_TRUE(installed.status.exitedWith(0)) << installed.out << daemon.log();
    EXPECT_EQ(installed.lines, std::vector<json>{stateLine("completed")});
    std::vector<pid_t> running;
    // The condition also stores what it found, so on success the variable holds the one process
    // id, which is compared after the replacement.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return (running = processesRunningFrom(extensionStore(daemon))).size() == 1; },
        std::chrono::seconds(10)));
    // The path contains no version, so the same file can be read after the replacement to see
    // which copy is installed.
    const std::string storedInfo = extensionStore(daemon) + "/" +
                                   std::string(orvane::kExtensionIdentifier) +
                                   ".systemextension/Contents/Info.plist";

    // Another version in another copy of the application replaces it, with no question asked.
    fs::create_directories(dir_ / "v2");
    TestBundle second(dir_ / "v2", "Orvane.app");
    // Only the embedded extension gets the new version; the application's own Info.plist keeps its
    // version.
    setPlistString(second.extensionInfo(), "CFBundleShortVersionString", "2.0");
    const auto replaced = runToEnd(second.extmanager(), {"activate"}, daemon.env());
    EXPECT_TRUE(replaced.status.exitedWith(0));
    EXPECT_EQ(replaced.lines, std::vector<json>{stateLine("completed")});
    // Read from the store, which shows that the installed files were exchanged and not just that a
    // success line was printed.
    EXPECT_EQ(plistString(storedInfo, "CFBundleShortVersionString"), "2.0");
    std::vector<pid_t> now;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return (now = processesRunningFrom(extensionStore(daemon))).size() == 1; },
        std::chrono::seconds(10)));
    // One process before and one after, with different ids: the new copy runs and the former
    // process is gone.
    EXPECT_NE(now, running);

    const auto removed = runToEnd(second.extmanager(), {"deactivate"}, daemon.env());
    EXPECT_TRUE(removed.status.exitedWith(0));
    EXPECT_EQ(removed.lines, std::vector<json>{stateLine("completed")});
    // Not polled, unlike the checks after activation: when deactivate returns, the process must
    // already have ended.
    EXPECT_TRUE(processesRunningFrom(extensionStore(daemon)).empty());
    EXPECT_FALSE(fs::exists(storedInfo));

    // The bundle is still valid, so this is no refusal: the request fails because nothing is
    // installed any more, reported with code 4 and status 1.
    const auto absent = runToEnd(second.extmanager(), {"deactivate"}, daemon.env());
    EXPECT_TRUE(absent.status.exitedWith(1));
    EXPECT_EQ(absent.lines, std::vector<json>{failedLine(4)});
}

TEST_F(ActivationTest, DaemonThatCannotBeReachedIsAFailure) {
    TestBundle bundle(dir_.path(), "Orvane.app");
    // An existing directory without a daemon, so the bundle passes validation and the failure
    // comes from the connection.
    fs::create_directories(dir_ / "empty");
    for (const char* command : {"activate", "deactivate"}) {
        const auto outcome =
            runToEnd(bundle.extmanager(), {command}, {{"HOSTOS_RUNTIME_DIR", dir_ / "empty"}});
        EXPECT_TRUE(outcome.status.exitedWith(1));
        // Code 1 keeps this case apart from code 4 for an extension that is not installed, and
        // from the refusal, which carries a reason of its own.
        EXPECT_EQ(outcome.lines, std::vector<json>{failedLine(1)});
        EXPECT_EQ(outcome.err, "");
    }
}

}  // namespace
}  // namespace managertest
