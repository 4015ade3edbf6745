// The daemon's system-extension service with real processes: every failure it reports, as the
// requester sees it, and the supervision of the installed extension.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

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

// Serves both as the identifier in requests and as the folder name of the installed copy, which is
// this with ".systemextension" after it.
const std::string kExtension(orvane::kExtensionIdentifier);
const std::string kApp(orvane::ContainingAppIdentifier);

// Processes running from here are installed copies. The copy inside the application bundle lies
// elsewhere, so the two can be told apart by path.
std::string extensionStore(const PrivateDaemon& daemon) {
    return daemon.stateDir() + "/extensions";
}

std::string team(std::string_view name) {
    return signingtest::SigningWorld::get().team(name);
}

// The probe, signed like extmanager and placed in the application beside it.
std::string installProbe(const TestBundle& bundle) {
    // The place matters as much as the signature: the service looks for the application around the
    // requester, and the same program outside any bundle is answered with code 3.
    const std::string probe = bundle.path() + "/Contents/MacOS/probe";
    signingtest::copyFile(SYSEXT_PROBE, probe);
    // The entitlement is part of the signature. Without it a request ends with code 2, as the
    // ManagerWithoutEntitlement case shows.
    signingtest::signWith(probe, team(signingtest::kOwnTeam), kApp, kInstallEntitlement);
    return probe;
}

// What the probe prints in didFailWithError. Tests compare the whole object, so a right code with
// another domain fails too. Failures that extmanager prints have their own form, failedLine.
json probeFailed(std::int64_t code) {
    return {{"call", "failed"}, {"code", code}, {"domain", "OSSystemExtensionErrorDomain"}};
}

// Counts newline characters, so a last line still being written does not count yet. A file that
// cannot be opened reads as empty and gives 0, which lets a test poll before the reader has
// created its log.
std::size_t lineCount(const std::string& path) {
    std::ifstream in(path);
    return static_cast<std::size_t>(
        std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

// Asks as any client would, by running the listing tool against this daemon and searching its
// output for the camera's identifier. A run that prints nothing counts as not listed, so callers
// poll this inside waitUntil.
bool cameraListed(const PrivateDaemon& daemon) {
    return runToEnd(testsupport::binPath("hostos-cameras"), {}, daemon.env(), false)
               .out.find(orvane::CameraIdentifier) != std::string::npos;
}

// Each test gets a new fixture object and with it an empty folder. Daemons and processes are
// locals of the test bodies, so they are gone before dir_ is destroyed.
class ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override { signingtest::SigningWorld::get(); }
    signingtest::TempDir dir_;
};

// ---- activation failures, one per check ---------------------------------------------------------

struct FailureCase {
    // Becomes the last part of the test's name, so it must be unique in the suite and made of
    // letters and digits.
    const char* name;
    // Spoils a freshly made, good bundle in one respect, before the daemon starts.
    std::function<void(TestBundle&)> alter;
    std::int64_t code;
};

class ActivationFailureTest : public ::testing::TestWithParam<FailureCase> {};

// Each case makes its own bundle and daemon, so no case sees what another has changed. Comparing
// the full list of lines shows that the failure was the one thing reported, with no state line
// before it.
TEST_P(ActivationFailureTest, ReportsTheServicesCodeAndInstallsNothing) {
    signingtest::TempDir dir;
    TestBundle bundle(dir.path(), "Orvane.app");
    GetParam().alter(bundle);
    // With approval automatic, nothing here waits for a user, so the answer depends on the altered
    // bundle alone.
    PrivateDaemon daemon(kAutoApprove);
    const auto outcome = runToEnd(bundle.extmanager(), {"activate"}, daemon.env());
    EXPECT_TRUE(outcome.status.exitedWith(1)) << daemon.log();
    EXPECT_EQ(outcome.lines, std::vector<json>{failedLine(GetParam().code)}) << daemon.log();
    EXPECT_EQ(outcome.err, "");
    EXPECT_FALSE(fs::exists(extensionStore(daemon) + "/" + kExtension + ".systemextension"));
    EXPECT_TRUE(processesRunningFrom(extensionStore(daemon)).empty());
    // A tampered or foreign extension is examined, never run.
    EXPECT_TRUE(processesRunningFrom(bundle.extensionBundle()).empty());
}

// Relies on the signature being the last part of the file. A file of 10000 bytes with a signature
// of 1500 is cut to 8500, and the bytes in front stay as they were.
void stripSignature(const std::string& path) {
    fs::resize_file(path, signingtest::fileSize(path) - signingtest::signatureSize(path));
}

// The expected codes tell the checks apart: 2 when the requester's own signature or entitlement is
// refused, 5 when the extension's Info.plist cannot be used, 9 when the bundle's contents do not
// fit, and 8 when the extension's signature does not hold or its team does not match the
// requester's.
INSTANTIATE_TEST_SUITE_P(
    Checks, ActivationFailureTest,
    ::testing::Values(
        FailureCase{"UnsignedManager", [](TestBundle& b) { stripSignature(b.extmanager()); }, 2},
        FailureCase{"ManagerWithoutEntitlement",
                    [](TestBundle& b) {
                        // Same team and identifier as a good manager, with the entitlement
                        // argument left out, so that its absence is the one reason for the
                        // refusal.
                        signingtest::signWith(b.extmanager(), team(signingtest::kOwnTeam), kApp);
                    },
                    2},
        FailureCase{"ManagerWithEntitlementSetFalse",
                    [](TestBundle& b) {
                        // The key is present and its value is false: the service has to look at
                        // the value, not at whether the key exists.
                        signingtest::signWith(
                            b.extmanager(), team(signingtest::kOwnTeam), kApp,
                            R"({"com.apple.developer.system-extension.install":false})");
                    },
                    2},
        // The byte changed is the last before the signature (the section headers, which the
        // loader never reads), so that the tampered program still runs in every build and it is
        // the daemon's check that refuses it.
        FailureCase{"ManagerTampered",
                    [](TestBundle& b) {
                        const std::string p = b.extmanager();
                        // The offset just past the signed part. With 10000 bytes and a signature
                        // of 1500 it is 8500, and the byte changed is number 8499.
                        const auto codeEnd =
                            signingtest::fileSize(p) - signingtest::signatureSize(p);
                        signingtest::changeByte(p, static_cast<std::int64_t>(codeEnd) - 1);
                    },
                    2},
        FailureCase{"ManagerFromUntrustedRoot",
                    [](TestBundle& b) {
                        // Identifier and entitlement are right and the signature is whole. What
                        // differs is that its team leads to a root that is not among the trust
                        // anchors.
                        signingtest::signWith(b.extmanager(),
                                              signingtest::SigningWorld::get().strangerTeam(), kApp,
                                              kInstallEntitlement);
                    },
                    2},
        FailureCase{"ExtensionInfoWithoutIdentifier",
                    [](TestBundle& b) {
                        setPlistString(b.extensionInfo(), "CFBundleIdentifier", std::nullopt);
                    },
                    5},
        FailureCase{"ExtensionInfoOfAnotherExtension",
                    [](TestBundle& b) {
                        // The file can be read and does name an identifier, hence 9 and not the 5
                        // of the case before.
                        setPlistString(b.extensionInfo(), "CFBundleIdentifier", kExtension + "2");
                    },
                    9},
        FailureCase{"ExtensionWithoutExecutable", [](TestBundle& b) { fs::remove(b.vcamext()); },
                    9},
        FailureCase{"ExtensionTampered",
                    [](TestBundle& b) { signingtest::changeByte(b.vcamext(), 4096); }, 8},
        FailureCase{"ExtensionUnsigned", [](TestBundle& b) { stripSignature(b.vcamext()); }, 8},
        FailureCase{"ExtensionSignedAdHoc",
                    [](TestBundle& b) { signingtest::signWith(b.vcamext(), "", kExtension); }, 8},
        FailureCase{"ExtensionOfAnotherTeam",
                    [](TestBundle& b) {
                        // A valid signature from a trusted team, refused because the team is not
                        // the one that signed extmanager.
                        signingtest::signWith(b.vcamext(), team(signingtest::kOtherTeam),
                                              kExtension);
                    },
                    8},
        FailureCase{"ExtensionSignedAsAnotherIdentifier",
                    [](TestBundle& b) {
                        // Here the Info.plist still names the right extension and the signature
                        // does not, so the answer is 8, where the opposite mismatch above gives 9.
                        signingtest::signWith(b.vcamext(), team(signingtest::kOwnTeam),
                                              kExtension + "2");
                    },
                    8},
        // Bad files: none of them stalls the daemon, is read whole or is copied.
        FailureCase{"ExtensionInfoIsAFifo",
                    [](TestBundle& b) {
                        // The regular file has to go first, because mkfifo fails on a path that
                        // exists. Opening a FIFO for reading blocks until somebody opens it for
                        // writing, which nobody does here, so a plain open would hang the daemon.
                        fs::remove(b.extensionInfo());
                        ASSERT_EQ(::mkfifo(b.extensionInfo().c_str(), 0600), 0);
                    },
                    5},
        FailureCase{"ExtensionInfoLinksToAnEndlessDevice",
                    [](TestBundle& b) {
                        fs::remove(b.extensionInfo());
                        // This device never reports an end of file, so reading until the end would
                        // not finish.
                        fs::create_symlink("/dev/zero", b.extensionInfo());
                    },
                    5},
        FailureCase{"ExtensionInfoLinksOutOfTheBundle",
                    [](TestBundle& b) {
                        // A faithful copy beside the application, so that its content is good and
                        // its place is the one thing wrong with it.
                        const std::string outside = b.path() + "/../Info.plist";
                        fs::copy_file(b.extensionInfo(), outside);
                        // Two links are needed. The path that Info.plist points to,
                        // ../Outside/Info.plist, stays inside the extension bundle when read as
                        // text; it leaves the bundle when Outside is followed to the folder that
                        // holds the application.
                        fs::create_directory_symlink(b.path() + "/..",
                                                     b.extensionBundle() + "/Outside");
                        fs::remove(b.extensionInfo());
                        fs::create_symlink("../Outside/Info.plist", b.extensionInfo());
                    },
                    5},
        FailureCase{"ExtensionInfoOverOneMebibyte",
                    [](TestBundle& b) {
                        // Appends 1048577 spaces, one more than a mebibyte, so the file is over
                        // the limit whatever its original length was. The original content stays
                        // in front.
                        std::ofstream(b.extensionInfo(), std::ios::app)
                            << std::string((1u << 20) + 1, ' ');
                    },
                    5},
        FailureCase{"LinkLoopInTheExtensionBundle",
                    [](TestBundle& b) {
                        // The link names itself, so it can never be resolved to a file.
                        fs::create_symlink("loop", b.extensionBundle() + "/Contents/loop");
                    },
                    9},
        FailureCase{"FifoInTheExtensionBundle",
                    [](TestBundle& b) {
                        // The Info.plist is untouched here, so the request gets past the code 5
                        // checks and fails on the bundle's contents.
                        ASSERT_EQ(::mkfifo((b.extensionBundle() + "/Contents/pipe").c_str(), 0600),
                                  0);
                    },
                    9},
        FailureCase{"AdHocManagerHasNoTeamToMatch",
                    [](TestBundle& b) {
                        // The manager carries the entitlement and gets past the checks that answer
                        // 2. An ad hoc signature names no team, though, so there is nothing that
                        // the extension's team could equal.
                        signingtest::signWith(b.extmanager(), "", kApp, kInstallEntitlement);
                    },
                    8}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- failures that extmanager's own checks keep it from meeting ---------------------------------

TEST_F(ServiceTest, RequesterOutsideAnyBundleOrNamingAnAbsentExtension) {
    TestBundle bundle(dir_.path(), "Orvane.app");
    const std::string probe = installProbe(bundle);
    PrivateDaemon daemon(kAutoApprove);

    // The probe asks for whatever identifier it is given, so this request reaches the service
    // although the application contains no such extension.
    const auto absent = runToEnd(probe, {"activate", "com.example.absent"}, daemon.env());
    EXPECT_TRUE(absent.status.exitedWith(1));
    EXPECT_EQ(absent.lines, std::vector<json>{probeFailed(4)});

    const std::string loose = dir_ / "probe";
    // A byte for byte copy, signature included, so its location is the one difference from the
    // probe that was accepted as a requester above.
    fs::copy(probe, loose);
    const auto outside = runToEnd(loose, {"activate", kExtension}, daemon.env());
    EXPECT_EQ(outside.lines, std::vector<json>{probeFailed(3)});
}

// A replacement that is cancelled or fails replaces nothing: the running copy goes on, the
// installed copy is the old one, no staged copy is left, and the answer and the log say why.
struct RefusedReplacement {
    const char* name;
    std::function<void(TestBundle&)> alter;  // the new copy, beside its version 2.0
    std::vector<std::string> probeArgs;
    // Compared as a whole and in order: the replacement question comes first, then the failure.
    std::vector<json> answer;  // every line the requester gets
    const char* logged;        // what the daemon says of it
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it the
// parameter would show up as a dump of raw bytes.
void PrintTo(const RefusedReplacement& c, std::ostream* out) {
    *out << c.name;
}

// The temporary folder and set-up come from ServiceTest, and the parameter from the interface
// class, since TestWithParam would bring in a second Test base.
class RefusedReplacementTest : public ServiceTest,
                               public ::testing::WithParamInterface<RefusedReplacement> {};

// Installs the bundle, turns the same bundle into version 2.0, lets the second activation be
// refused, then checks that the process, the installed version and the store are as they were.
TEST_P(RefusedReplacementTest, KeepsTheInstalledCopyRunningAndLeavesNoStagedCopy) {
    TestBundle bundle(dir_.path(), "Orvane.app");
    const std::string probe = installProbe(bundle);
    PrivateDaemon daemon(kAutoApprove);
    ASSERT_TRUE(runToEnd(bundle.extmanager(), {"activate"}, daemon.env()).status.exitedWith(0));
    std::vector<pid_t> before;
    // The predicate stores the list it tested, so once the wait succeeds, before holds exactly one
    // process id for the comparison below.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return (before = processesRunningFrom(extensionStore(daemon))).size() == 1; },
        std::chrono::seconds(10)));

    // Changed after the first activation, so the installed copy keeps orvane::Version while the
    // bundle offers 2.0. That difference shows which copy is in the store afterwards.
    setPlistString(bundle.extensionInfo(), "CFBundleShortVersionString", "2.0");
    GetParam().alter(bundle);
    // The probe rather than extmanager, because it prints the replacement question and can be told
    // to cancel.
    const auto refused = runToEnd(probe, GetParam().probeArgs, daemon.env());
    EXPECT_TRUE(refused.status.exitedWith(1));
    EXPECT_EQ(refused.lines, GetParam().answer) << daemon.log();
    EXPECT_TRUE(daemon.waitForLog(GetParam().logged)) << daemon.log();
    // The same process id means that the old copy was not even stopped and started again.
    EXPECT_EQ(processesRunningFrom(extensionStore(daemon)), before);
    EXPECT_EQ(plistString(extensionStore(daemon) + "/" + kExtension +
                              ".systemextension/Contents/Info.plist",
                          "CFBundleShortVersionString"),
              std::string(orvane::Version));
    for (const auto& entry : fs::directory_iterator(extensionStore(daemon))) {
        EXPECT_EQ(entry.path().filename().string().find(".new"), std::string::npos)
            << "a staged copy stayed: " << entry.path();
    }
}

// Both cases reach the replacement question. In the first the requester declines and gets code 11;
// in the second it agrees, and the new copy then fails with code 9, so agreeing must not yet touch
// the old copy.
INSTANTIATE_TEST_SUITE_P(
    Replacement, RefusedReplacementTest,
    ::testing::Values(
        RefusedReplacement{
            "Cancelled",
            [](TestBundle&) {},
            {"activate", kExtension, "--cancel"},
            {{{"call", "replace"}, {"existing", std::string(orvane::Version)}, {"ext", "2.0"}},
             probeFailed(11)},
            "the requester kept the installed copy"},
        RefusedReplacement{
            "Failed",
            [](TestBundle& b) {
                fs::create_symlink("loop", b.extensionBundle() + "/Contents/loop");
            },
            {"activate", kExtension},
            {{{"call", "replace"}, {"existing", std::string(orvane::Version)}, {"ext", "2.0"}},
             probeFailed(9)},
            "Contents/loop is a symbolic link"}),
    [](const auto& p) { return std::string(p.param.name); });

// Both requests have to be waiting, so the daemon runs without automatic approval, and the newer
// one is submitted once the older has printed its approval line. That fixes which of them is
// superseded.
TEST_F(ServiceTest, NewerRequestSupersedesOneWaitingForApproval) {
    TestBundle bundle(dir_.path(), "Orvane.app");
    const std::string probe = installProbe(bundle);
    PrivateDaemon daemon;
    testsupport::Process older(probe, {"activate", kExtension}, daemon.env());
    ASSERT_TRUE(older.waitForStdoutLine(R"({"call":"approval"})", std::chrono::seconds(20)));
    testsupport::Process newer(probe, {"activate", kExtension}, daemon.env());
    ASSERT_TRUE(newer.waitForStdoutLine(R"({"call":"approval"})", std::chrono::seconds(20)));
    const auto status = older.waitFor(std::chrono::seconds(20));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(1));
    // The approval line comes before it, so only the last line is compared.
    EXPECT_EQ(jsonLines(older.stdoutText()).back(), probeFailed(12));
    // Nobody has approved anything, so the newer request must still be waiting.
    EXPECT_TRUE(newer.running());
}

// The other team's manager is a complete, entitled requester, so the refusal is code 10 about
// ownership and not code 2 about its signature. The extension has to keep running afterwards.
TEST_F(ServiceTest, DeactivationByAnotherTeamIsForbidden) {
    TestBundle bundle(dir_.path(), "Orvane.app");
    PrivateDaemon daemon(kAutoApprove);
    ASSERT_TRUE(runToEnd(bundle.extmanager(), {"activate"}, daemon.env()).status.exitedWith(0));
    // A folder of its own lets the second application have the same name as the first.
    fs::create_directories(dir_ / "other");
    TestBundle other(dir_ / "other", "Orvane.app");
    signingtest::signWith(other.extmanager(), team(signingtest::kOtherTeam), kApp,
                          kInstallEntitlement);
    const auto outcome = runToEnd(other.extmanager(), {"deactivate"}, daemon.env());
    EXPECT_TRUE(outcome.status.exitedWith(1));
    EXPECT_EQ(outcome.lines, std::vector<json>{failedLine(10)});
    EXPECT_EQ(processesRunningFrom(extensionStore(daemon)).size(), 1u);
}

// ---- approval tool and supervision --------------------------------------------------------------

TEST_F(ServiceTest, ApprovalToolNeedsSomethingToApprove) {
    // No automatic approval, so that the tool's approval is what lets the activation through
    // further down.
    PrivateDaemon daemon;
    const std::string approve = testsupport::binPath("hostos-approve");
    // Status 64 stands for a wrong command line: no argument at all, or one that cannot be an
    // identifier or a team. A well-formed name that nothing waits for gives 1 instead.
    EXPECT_TRUE(runToEnd(approve, {}, daemon.env(), false).status.exitedWith(64));
    EXPECT_TRUE(runToEnd(approve, {"../etc"}, daemon.env(), false).status.exitedWith(64));
    // An extension identifier that nothing waits for approves nothing.
    EXPECT_TRUE(runToEnd(approve, {kExtension}, daemon.env(), false).status.exitedWith(1));
    // A team may be approved ahead; its first activation then does not wait.
    EXPECT_TRUE(runToEnd(approve, {std::string(signingtest::kOwnTeam)}, daemon.env(), false)
                    .status.exitedWith(0));
    TestBundle bundle(dir_.path(), "Orvane.app");
    const auto outcome = runToEnd(bundle.extmanager(), {"activate"}, daemon.env());
    // An approval-required line would come before completed, so this single line shows that the
    // activation did not wait.
    EXPECT_EQ(outcome.lines, std::vector<json>{stateLine("completed")});
    fs::create_directories(dir_ / "none");
    // No daemon has used this empty runtime folder, so the tool has nothing to ask and fails with
    // 1.
    EXPECT_TRUE(runToEnd(approve, {"list"}, {{"HOSTOS_RUNTIME_DIR", dir_ / "none"}}, false)
                    .status.exitedWith(1));
}

// Killing the process from outside stands in for a crash. The service has to notice it and start
// the installed copy without a new request.
TEST_F(ServiceTest, ExtensionThatDiesIsStartedAgain) {
    TestBundle bundle(dir_.path(), "Orvane.app");
    PrivateDaemon daemon(kAutoApprove);
    ASSERT_TRUE(runToEnd(bundle.extmanager(), {"activate"}, daemon.env()).status.exitedWith(0));
    std::vector<pid_t> first;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return (first = processesRunningFrom(extensionStore(daemon))).size() == 1; },
        std::chrono::seconds(10)));
    ::kill(first[0], SIGKILL);
    std::vector<pid_t> second;
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            second = processesRunningFrom(extensionStore(daemon));
            // Both conditions are needed: between the death and the restart the list is empty,
            // which also differs from first.
            return second.size() == 1 && second != first;
        },
        std::chrono::seconds(10)))
        << daemon.log();
}

// What a reboot does: the daemon ends, its runtime folder is gone, a new daemon starts with an
// empty one. The installed extension starts again and its camera is back, writable by the bridge,
// with no activation or approval; the team's approval was kept too.
TEST_F(ServiceTest, InstalledCameraAndApprovalOutliveTheDaemonAndItsRuntimeFolder) {
    TestBundle bundle(dir_.path(), "Orvane.app");
    // The state folder belongs to the test and not to a daemon, so the second daemon finds what
    // the first one stored. Automatic approval is left out, so the approval that is kept is a real
    // one.
    const testsupport::Env state = {{"HOSTOS_STATE_DIR", dir_ / "state"}};
    const std::string store = dir_ / "state/extensions";
    std::string firstRuntime;
    {
        PrivateDaemon first(state);
        firstRuntime = first.runtimeDir();
        // Runs alongside the test, because it stays waiting for approval until the tool below has
        // given it.
        testsupport::Process extmanager(bundle.extmanager(), {"activate"}, first.env());
        ASSERT_TRUE(extmanager.waitForStdoutLine(R"({"state":"approval-required"})",
                                                 std::chrono::seconds(20)));
        ASSERT_TRUE(runToEnd(testsupport::binPath("hostos-approve"),
                             {std::string(signingtest::kOwnTeam)}, first.env(), false)
                        .status.exitedWith(0));
        ASSERT_TRUE(extmanager.waitFor(std::chrono::seconds(20)));
        // The extension must be seen running before this scope ends the daemon; otherwise its
        // absence afterwards would prove nothing.
        ASSERT_TRUE(testsupport::waitUntil([&] { return processesRunningFrom(store).size() == 1; },
                                           std::chrono::seconds(10)));
    }
    // The extension does not outlive its daemon, nor the runtime folder its daemon.
    EXPECT_TRUE(testsupport::waitUntil([&] { return processesRunningFrom(store).empty(); },
                                       std::chrono::seconds(10)));
    EXPECT_FALSE(fs::exists(firstRuntime));

    PrivateDaemon second(state);
    EXPECT_NE(second.runtimeDir(), firstRuntime);
    EXPECT_TRUE(testsupport::waitUntil([&] { return processesRunningFrom(store).size() == 1; },
                                       std::chrono::seconds(10)))
        << second.log();
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return cameraListed(second); }, std::chrono::seconds(10)))
        << second.log();
    // Some builds have no bridge in the bundle. Then just this check is left out and the rest
    // still counts.
    if (fs::exists(bundle.feedbridge())) {
        const std::vector<json> writable = {{{"installed", true}, {"writable", true}}};
        EXPECT_TRUE(testsupport::waitUntil(
            [&] {
                return runToEnd(bundle.feedbridge(), {"status"}, second.env()).lines == writable;
            },
            std::chrono::seconds(10)))
            << second.log();
    }
    // Read before the activation below, so it covers the start of the daemon and the extension
    // alone.
    EXPECT_EQ(second.log().find("approval"), std::string::npos) << second.log();
    // The team's approval was kept: activating again asks nobody.
    const auto again = runToEnd(bundle.extmanager(), {"activate"}, second.env());
    EXPECT_EQ(again.lines, std::vector<json>{stateLine("completed")});
}

// ---- the installed camera ----------------------------------------------------------------------

TEST_F(ServiceTest, ActivatedCameraIsInstalledAndWritableForTheBridgeOfTheBundle) {
    TestBundle bundle(dir_.path(), "Orvane.app");
    if (!fs::exists(bundle.feedbridge())) GTEST_SKIP() << "the build's bundle has no feedbridge";
    PrivateDaemon daemon(kAutoApprove);
    ASSERT_TRUE(runToEnd(bundle.extmanager(), {"activate"}, daemon.env()).status.exitedWith(0));
    // The camera appears once the started extension has registered it.
    Outcome status;
    // The last outcome is kept outside the predicate, so that a timeout can show what the bridge
    // printed and the exit status can be checked afterwards.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            status = runToEnd(bundle.feedbridge(), {"status"}, daemon.env());
            return status.lines == std::vector<json>{{{"installed", true}, {"writable", true}}};
        },
        std::chrono::seconds(10)))
        << status.out << status.err << daemon.log();
    EXPECT_TRUE(status.status.exitedWith(0));
}

// The extension that the daemon starts validates its writers against the same trust anchors as the
// daemon itself, also when they are the default folder under the daemon's configuration home.
TEST_F(ServiceTest, StartedExtensionTrustsWhatTheDaemonTrustsByDefault) {
    TestBundle bundle(dir_.path(), "Orvane.app");
    if (!fs::exists(bundle.feedbridge())) GTEST_SKIP() << "the build's bundle has no feedbridge";
    // Becomes XDG_CONFIG_HOME for the daemon, which looks for its anchors in hostos/trust-anchors
    // below it.
    const fs::path config = dir_ / "config";
    fs::create_directories(config / "hostos");
    fs::copy(signingtest::SigningWorld::get().anchors(), config / "hostos" / "trust-anchors",
             fs::copy_options::recursive);
    // An empty setting counts as unset, so the anchors are the configuration home's.
    testsupport::Env settings = kAutoApprove;
    settings.push_back({"HOSTOS_TRUST_ANCHORS", ""});
    settings.push_back({"XDG_CONFIG_HOME", config.string()});
    PrivateDaemon daemon(settings);
    ASSERT_TRUE(runToEnd(bundle.extmanager(), {"activate"}, daemon.env()).status.exitedWith(0))
        << daemon.log();
    // Streaming needs an installed and writable camera, so wait for that first; a failure below
    // then points to the stream.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            return runToEnd(bundle.feedbridge(), {"status"}, daemon.env()).lines ==
                   std::vector<json>{{{"installed", true}, {"writable", true}}};
        },
        std::chrono::seconds(10)))
        << daemon.log();
    // Starting the sink stream needs the extension to trust the bridge's team.
    const auto stream = runToEnd(bundle.feedbridge(), {"stream"}, daemon.env());
    const std::vector<json> ready = {{{"ready", true}}};
    EXPECT_EQ(stream.lines, ready) << stream.out << daemon.log();
    EXPECT_TRUE(stream.status.exitedWith(0));
}

// Deactivation completes at once for a camera that nobody streams; a streamed camera keeps serving
// its reader until the reader stops, and the answer says the removal completes later.
// Without any trust anchor no signature can be verified: the answer is code 8 and the daemon's log
// says plainly that no anchor was found, and where it looked. The system's anchor folder, where a
// package puts its root certificate, is enough on its own.
TEST_F(ServiceTest, ActivationNeedsATrustAnchorInTheUsersOrTheSystemsFolder) {
    TestBundle bundle(dir_.path(), "Orvane.app");
    const fs::path system = dir_ / "system-anchors";
    fs::create_directories(system);
    // Sets the mode outright, so that the result does not depend on the umask. The copied
    // certificates get theirs in the same way.
    fs::permissions(system, fs::perms(0755));
    testsupport::Env settings = kAutoApprove;
    settings.push_back({"HOSTOS_TRUST_ANCHORS", ""});
    // This folder is never created, so the user's place holds no anchors in either half of the
    // test.
    settings.push_back({"XDG_CONFIG_HOME", dir_ / "config"});
    settings.push_back({"HOSTOS_SYSTEM_TRUST_ANCHORS", system.string()});
    {
        // The scope ends this daemon before the anchors are copied, so the second one starts with
        // them in place.
        PrivateDaemon daemon(settings);
        EXPECT_TRUE(daemon.waitForLog("no trust anchor found")) << daemon.log();
        const auto outcome = runToEnd(bundle.extmanager(), {"activate"}, daemon.env());
        EXPECT_TRUE(outcome.status.exitedWith(1));
        EXPECT_EQ(outcome.lines, std::vector<json>{failedLine(8)}) << daemon.log();
        // The message names both places in the order of the search, the user's folder and then the
        // system's.
        EXPECT_TRUE(daemon.waitForLog("failed with code 8: no trust anchor found (looked in " +
                                      (dir_ / "config/hostos/trust-anchors") + " and " +
                                      system.string() + ")"))
            << daemon.log();
    }
    for (const auto& entry : fs::directory_iterator(signingtest::SigningWorld::get().anchors())) {
        fs::copy_file(entry.path(), system / entry.path().filename());
        fs::permissions(system / entry.path().filename(), fs::perms(0644));
    }
    // The settings are the same as before; the content of the system folder is all that changed.
    PrivateDaemon daemon(settings);
    EXPECT_EQ(runToEnd(bundle.extmanager(), {"activate"}, daemon.env()).lines,
              std::vector<json>{stateLine("completed")})
        << daemon.log();
}

// Follows one deactivation through both of its stages, the answer while a reader streams and the
// end once it stops, then repeats it with no reader for comparison.
TEST_F(ServiceTest, DeactivationWhileTheCameraIsStreamedCompletesWhenTheLastClientStops) {
    TestBundle bundle(dir_.path(), "Orvane.app");
    PrivateDaemon daemon(kAutoApprove);
    ASSERT_TRUE(runToEnd(bundle.extmanager(), {"activate"}, daemon.env()).status.exitedWith(0));
    // The started extension registers its camera.
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return cameraListed(daemon); }, std::chrono::seconds(10)))
        << daemon.log();
    const std::string log = dir_ / "frames.log";
    testsupport::Process reader(testsupport::binPath("hostos-read"),
                                {"--uid", std::string(orvane::CameraIdentifier), "--log", log},
                                daemon.env());
    // Frames arrive: the reader has the output stream started.
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return lineCount(log) > 0; }, std::chrono::seconds(10)))
        << reader.stderrText() << daemon.log();

    // The reader is still streaming, so extmanager reports success with a removal that is not
    // finished.
    const auto outcome = runToEnd(bundle.extmanager(), {"deactivate"}, daemon.env());
    EXPECT_TRUE(outcome.status.exitedWith(0));
    EXPECT_EQ(outcome.lines, std::vector<json>{stateLine("reboot-required")}) << daemon.log();
    // Uninstalled at once, so that a restarted daemon would not start it again ...
    EXPECT_FALSE(fs::exists(extensionStore(daemon) + "/" + kExtension + ".systemextension"));
    // ... but still serving its reader.
    const std::size_t atDeactivation = lineCount(log);
    // Asks for at least four more lines, for example 44 after 40, so that a frame already under
    // way at the deactivation cannot pass for continued service.
    EXPECT_TRUE(testsupport::waitUntil([&] { return lineCount(log) > atDeactivation + 3; },
                                       std::chrono::seconds(10)))
        << reader.stderrText() << daemon.log();
    EXPECT_EQ(processesRunningFrom(extensionStore(daemon)).size(), 1u);
    EXPECT_TRUE(cameraListed(daemon));

    // The last client stops: the extension and its camera go.
    reader.kill(SIGINT);
    const auto readerEnd = reader.waitFor(std::chrono::seconds(10));
    ASSERT_TRUE(readerEnd) << daemon.log();
    // An interrupted reader ends normally with 0, whereas one that loses its camera ends with 1,
    // as the next test shows.
    EXPECT_TRUE(readerEnd->exitedWith(0)) << reader.stderrText();
    // The extension ends some time after its reader, so this and the camera's disappearance are
    // polled for.
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return processesRunningFrom(extensionStore(daemon)).empty(); },
                               std::chrono::seconds(10)))
        << daemon.log();
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return !cameraListed(daemon); }, std::chrono::seconds(10)))
        << daemon.log();
    EXPECT_TRUE(daemon.waitForLog("completed: the last client of its camera stopped"))
        << daemon.log();

    // Without a client the same deactivation completes at once: nothing runs when it answers.
    ASSERT_TRUE(runToEnd(bundle.extmanager(), {"activate"}, daemon.env()).status.exitedWith(0));
    // Waits for the camera to be registered, so that the deactivation meets a camera that is there
    // and merely has no reader.
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return cameraListed(daemon); }, std::chrono::seconds(10)))
        << daemon.log();
    const auto idle = runToEnd(bundle.extmanager(), {"deactivate"}, daemon.env());
    EXPECT_EQ(idle.lines, std::vector<json>{stateLine("completed")});
    // Checked once, without waiting, because an answer of completed promises that the process has
    // already ended.
    EXPECT_TRUE(processesRunningFrom(extensionStore(daemon)).empty());
}

// An activation while a deactivated copy still serves its last clients replaces that copy.
TEST_F(ServiceTest, ActivationReplacesACopyThatStillServesItsLastClients) {
    TestBundle bundle(dir_.path(), "Orvane.app");
    PrivateDaemon daemon(kAutoApprove);
    ASSERT_TRUE(runToEnd(bundle.extmanager(), {"activate"}, daemon.env()).status.exitedWith(0));
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return cameraListed(daemon); }, std::chrono::seconds(10)))
        << daemon.log();
    const std::string log = dir_ / "frames.log";
    testsupport::Process reader(testsupport::binPath("hostos-read"),
                                {"--uid", std::string(orvane::CameraIdentifier), "--log", log},
                                daemon.env());
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return lineCount(log) > 0; }, std::chrono::seconds(10)))
        << reader.stderrText() << daemon.log();
    // This answer is what shows that the old copy stays on for its reader, the situation that the
    // next activation has to resolve.
    ASSERT_EQ(runToEnd(bundle.extmanager(), {"deactivate"}, daemon.env()).lines,
              std::vector<json>{stateLine("reboot-required")});
    // Taken after the deactivation, so it identifies the process that outlived its own removal.
    const auto old = processesRunningFrom(extensionStore(daemon));
    ASSERT_EQ(old.size(), 1u);

    EXPECT_EQ(runToEnd(bundle.extmanager(), {"activate"}, daemon.env()).lines,
              std::vector<json>{stateLine("completed")});
    // One copy runs, the new one; the old one's reader lost its camera.
    std::vector<pid_t> now;
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            // For a moment there may be no copy, or still the old one, so the wait needs exactly
            // one process and a different id.
            return (now = processesRunningFrom(extensionStore(daemon))).size() == 1 && now != old;
        },
        std::chrono::seconds(10)))
        << daemon.log();
    const auto readerEnd = reader.waitFor(std::chrono::seconds(10));
    ASSERT_TRUE(readerEnd) << daemon.log();
    // Nobody interrupted this reader, so status 1 means that it ended because its camera went
    // away.
    EXPECT_TRUE(readerEnd->exitedWith(1));
}

}  // namespace
}  // namespace managertest
