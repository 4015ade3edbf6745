// Who the daemon trusts, with real processes: a connection is the process that said hello, running
// the program it ran then; only extensions that the system-extension service started publish
// cameras, and a published uid stays its provider's; the daemon's folders are its own. After each
// hostile peer a genuine writer and reader are still served and the daemon holds no more
// descriptors than before.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "HostFixture.h"
#include "hostos_ipc/Protocol.h"
#include "hostos_ipc/Socket.h"

namespace hosttest {
namespace {

namespace fs = std::filesystem;
namespace ipc = hostos::ipc;
namespace proto = hostos::ipc::proto;

// Real daemons are set against peers and folders they must turn away, and judged by returned
// status, printed text, log lines and exit codes. Peer cases share one pattern: a genuine write
// and read, a count of the daemon's descriptors, the peer, then the same write and read and a
// second count. The baseline has to be taken after the first round, because serving clients may
// itself leave descriptors open. Publishing cases start a daemon each and register from the test
// process, and folder cases plant their files before the daemon is launched.
std::size_t openDescriptors(pid_t pid) {
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        ++count;
    }
    return count;
}

// The status of a provider registration with one device of this uid, from this test process.
std::int32_t publish(const std::string& socket, const std::string& uid) {
    // The handshake is done by hand: Hello goes out and one reply is read before RegisterProvider
    // is sent. The descriptor belongs to this call, so the registration does not keep its
    // connection after the return.
    ipc::UniqueFd fd = ipc::connectTo(socket);
    ipc::sendMessage(fd.get(), proto::encode(proto::Hello{}), false);
    ipc::Message reply;
    ipc::receiveMessage(fd.get(), reply, false);
    proto::DeviceDesc device;
    device.name = "impostor";
    device.hasLegacyID = true;
    device.legacyID = uid;
    ipc::sendMessage(fd.get(), proto::encode(proto::RegisterProvider{7, {device}}), false);
    // Messages of other kinds may arrive before the answer and are skipped. A connection that ends
    // first gives -1, which matches none of the expected statuses.
    for (;;) {
        if (ipc::receiveMessage(fd.get(), reply, false) != ipc::IoResult::Ok) return -1;
        if (auto registered = proto::decode<proto::Registered>(reply)) return registered->status;
    }
}

// The copy has the same contents but is another file, so running it after the handshake changes
// the program's identity while its behaviour stays the same.
std::string copyOf(const std::string& program, const std::string& dir) {
    const std::string copy = dir + "/" + fs::path(program).filename().string() + "-copy";
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_all);
    return copy;
}

struct HostilePeer {
    const char* name;
    // Runs the peer against the daemon; returns what it printed.
    std::function<std::string(testsupport::PrivateDaemon& daemon, const std::string& dir)> run;
    // Compared with the whole output, so it includes the final newline.
    std::string printed;
    const char* logged;  // the daemon's line about it
};
// googletest finds this function by argument lookup and uses it to name the parameter in messages;
// otherwise it would dump the struct's bytes.
void PrintTo(const HostilePeer& c, std::ostream* os) {
    *os << c.name;
}

std::string runPeer(testsupport::PrivateDaemon& daemon, const std::string& program,
                    std::vector<std::string> args) {
    Process peer(program, std::move(args), daemon.env());
    // The exit status is not looked at; callers judge a peer by its text alone.
    peer.waitFor(20s);
    return peer.stdoutText();
}

const std::string kPeer = TRUST_PEER;

const HostilePeer kHostilePeers[] = {
    {"ExecedAnotherProgramSinceItsHello",
     [](testsupport::PrivateDaemon& d, const std::string& dir) {
         // The original program says hello and its copy pings on the inherited descriptor, so the
         // daemon sees one process but two program files.
         return runPeer(d, kPeer, {"hello-exec", d.socketPath(), copyOf(kPeer, dir)});
     },
     "closed\n", "runs another program than at its handshake"},
    {"ForkedChildOnItsParentsConnection",
     [](testsupport::PrivateDaemon& d, const std::string&) {
         // The child pings first while the parent waits for it. Its ping costs the shared
         // connection, so the parent finds it closed too, although the parent is the one that said
         // hello.
         return runPeer(d, kPeer, {"hello-fork", d.socketPath()});
     },
     "child closed\nparent closed\n", "not by the process that connected"},
    {"RepublishingAPublishedUid",
     [](testsupport::PrivateDaemon& d, const std::string&) {
         // The test's own extension already holds kUid when this runs. The numeric status is
         // turned into a line of text so that it fits the same comparison as a peer's output.
         return std::to_string(publish(d.socketPath(), kUid)) + "\n";
     },
     std::to_string(cmio::kCMIOHardwareBadDeviceError) + "\n", "it is already published"},
};

// HostTest already derives from the googletest base, so the parameter comes through
// WithParamInterface rather than TestWithParam, which would bring in a second base.
class HostilePeerTest : public HostTest, public ::testing::WithParamInterface<HostilePeer> {};

// A writer and a reader of the test camera, each run to its end.
void genuineWriterAndReader(
    testsupport::PrivateDaemon& daemon,
    const std::function<std::unique_ptr<Process>(std::vector<std::string>)>& start) {
    // Both clients are started before either is waited for, so that they run side by side. A
    // failed ASSERT below leaves only this function; the calling test goes on.
    auto writer = start({"write", "--uid", kUid, "--frames", "3"});
    auto reader = start({"read", "--uid", kUid, "--frames", "5"});
    const auto wrote = writer->waitFor(20s), read = reader->waitFor(20s);
    ASSERT_TRUE(wrote && wrote->exitedWith(0)) << writer->stdoutText() << daemon.log();
    ASSERT_TRUE(read && read->exitedWith(0)) << reader->stdoutText() << daemon.log();
}

TEST_P(HostilePeerTest, GainsNothingAndLeavesTheCameraWorking) {
    startExtension();
    ASSERT_NE(findCamera().sink, 0u);
    auto start = [this](std::vector<std::string> args) { return startClient(std::move(args)); };
    // What the daemon holds once the camera has been written and read.
    genuineWriterAndReader(*daemon_, start);
    // Polls until two counts in a row agree. With counts 14, 12, 12 the third poll succeeds and
    // before is 12. The result of the wait is ignored, so after 2 s the latest count serves as the
    // baseline.
    std::size_t before = 0;
    testsupport::waitUntil(
        [&] {
            const std::size_t now = openDescriptors(daemon_->pid());
            const bool steady = now == before;
            before = now;
            return steady;
        },
        2s);
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/hostos-trust-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);

    EXPECT_EQ(GetParam().run(*daemon_, tmpl), GetParam().printed);
    // Waits for the line instead of searching once, since the peer can be finished before the
    // daemon's log shows it.
    EXPECT_TRUE(daemon_->waitForLog(GetParam().logged)) << daemon_->log();
    fs::remove_all(tmpl);

    genuineWriterAndReader(*daemon_, start);
    // Descriptors of finished clients may be closed a little later, hence the wait. A count below
    // the baseline is accepted, as only growth would mean that something was left behind.
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return openDescriptors(daemon_->pid()) <= before; }, 10s))
        << openDescriptors(daemon_->pid()) << " descriptors, " << before << " before";
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Peers, HostilePeerTest, ::testing::ValuesIn(kHostilePeers),
                         [](const auto& p) { return std::string(p.param.name); });

// Exec of the very program it ran keeps the connection: the identity is the same file.
TEST_F(HostTest, AProcessThatExecsItsOwnProgramAgainKeepsItsConnection) {
    // This is the counterpart of the first hostile case: the arguments differ only in naming kPeer
    // itself instead of a copy, and the answer turns from closed to pong.
    EXPECT_EQ(runPeer(*daemon_, kPeer, {"hello-exec", daemon_->socketPath(), kPeer}), "pong\n");
}

// ---- who publishes cameras
// -----------------------------------------------------------------------

struct PublishingRule {
    const char* name;
    const char* program;
    testsupport::Env settings;
    // What publish() must return; 0 means that the registration was accepted.
    std::int32_t status;
};
void PrintTo(const PublishingRule& c, std::ostream* os) {
    *os << c.name;
}

class PublishingTest : public ::testing::TestWithParam<PublishingRule> {};

TEST_P(PublishingTest, AProcessTheServiceDidNotStart) {
    // Each case gets a fresh daemon, so kUid cannot already be taken by an earlier case and the
    // status depends on the publisher rule alone.
    testsupport::PrivateDaemon daemon(GetParam().settings, GetParam().program);
    EXPECT_EQ(publish(daemon.socketPath(), kUid), GetParam().status) << daemon.log();
}

// The setting counts only in hostosd-test: there 0 brings the refusal back, while hostosd refuses
// even when it is set to 1.
INSTANTIATE_TEST_SUITE_P(
    Daemons, PublishingTest,
    ::testing::Values(PublishingRule{"TestDaemonByDefault", "hostosd-test", {}, 0},
                      PublishingRule{"TestDaemonWithTheProductionRule",
                                     "hostosd-test",
                                     {{"HOSTOS_TEST_ANY_PUBLISHER", "0"}},
                                     cmio::kCMIOHardwareIllegalOperationError},
                      PublishingRule{"ProductionDaemonIgnoresTheTestSetting",
                                     "hostosd",
                                     {{"HOSTOS_TEST_ANY_PUBLISHER", "1"}},
                                     cmio::kCMIOHardwareIllegalOperationError}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- the daemon's folders
// ------------------------------------------------------------------------

struct FolderCase {
    const char* name;
    // Prepares the runtime and state folders in dir; the daemon is pointed at dir/run and
    // dir/state.
    std::function<void(const std::string& dir)> plant;
    // Searched for within standard error, because the scratch folder's name in front of it changes
    // with every run.
    const char* logged;
};
void PrintTo(const FolderCase& c, std::ostream* os) {
    *os << c.name;
}

void privateFolder(const std::string& path) {
    // The mode is set explicitly since the umask would otherwise decide it. Starting from
    // owner-only access, each case below adds a single flaw, so the refusal can have no other
    // cause.
    fs::create_directories(path);
    fs::permissions(path, fs::perms::owner_all);
}

const FolderCase kPlanted[] = {
    {"RuntimeFolderWritableByOthers",
     [](const std::string& d) {
         privateFolder(d + "/run");
         fs::permissions(d + "/run", fs::perms::all);
     },
     "run is writable by other users"},
    {"RuntimeFolderIsALink",
     [](const std::string& d) {
         // The link's target is itself a private folder, so only the link can be the reason for
         // the refusal.
         privateFolder(d + "/elsewhere");
         fs::create_directory_symlink(d + "/elsewhere", d + "/run");
     },
     "run is a symbolic link or no folder"},
    {"LockFileIsALink",
     [](const std::string& d) {
         privateFolder(d + "/run");
         // The target does not exist. Creating the lock file through this link would make
         // dir/target, which the test looks for afterwards.
         fs::create_symlink(d + "/target", d + "/run/hostosd.lock");
     },
     "hostosd.lock is a symbolic link"},
    {"StateFolderWritableByItsGroup",
     [](const std::string& d) {
         privateFolder(d + "/state");
         // perm_options::add keeps the owner's bits, so 0700 becomes 0720.
         fs::permissions(d + "/state", fs::perms::group_write, fs::perm_options::add);
     },
     "state is writable by other users"},
    {"StoreIsALink",
     [](const std::string& d) {
         privateFolder(d + "/state");
         privateFolder(d + "/elsewhere");
         fs::create_directory_symlink(d + "/elsewhere", d + "/state/extensions");
     },
     "extensions is a symbolic link or no folder"},
};

class PlantedFolderTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(PlantedFolderTest, TheDaemonRefusesToStartAndFollowsNothing) {
    char tmpl[] = "/tmp/hostos-planted-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    GetParam().plant(dir);
    // A plain Process is used because the daemon is expected to exit by itself; an empty status
    // after 10 s means it is still running.
    Process daemon(testsupport::binPath("hostosd"), {},
                   {{"HOSTOS_RUNTIME_DIR", dir + "/run"}, {"HOSTOS_STATE_DIR", dir + "/state"}});
    const auto status = daemon.waitFor(10s);
    ASSERT_TRUE(status) << "the daemon started";
    EXPECT_TRUE(status->exitedWith(1));
    EXPECT_NE(daemon.stderrText().find(GetParam().logged), std::string::npos)
        << daemon.stderrText();
    EXPECT_FALSE(fs::exists(dir + "/target")) << "a link was followed";
    std::error_code ec;
    // Only the link cases create this folder, so its absence passes. If it cannot be read,
    // is_empty returns false and the check fails.
    EXPECT_TRUE(!fs::exists(dir + "/elsewhere") || fs::is_empty(dir + "/elsewhere", ec))
        << "something was made through a link";
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Folders, PlantedFolderTest, ::testing::ValuesIn(kPlanted),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(StateFolder, IsUsedByOneDaemonAtATime) {
    char tmpl[] = "/tmp/hostos-state-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string state = std::string(tmpl) + "/state";
    testsupport::PrivateDaemon first({{"HOSTOS_STATE_DIR", state}});
    // The second daemon gets its own runtime folder, so the shared state folder is what stops it
    // and not a lock in the runtime folder.
    Process second(
        testsupport::binPath("hostosd"), {},
        {{"HOSTOS_RUNTIME_DIR", std::string(tmpl) + "/run"}, {"HOSTOS_STATE_DIR", state}});
    const auto status = second.waitFor(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(1));
    EXPECT_NE(second.stderrText().find("another hostosd uses " + state), std::string::npos)
        << second.stderrText();
    // Being refused must not cost the first daemon its service.
    EXPECT_TRUE(first.answers());
    fs::remove_all(tmpl);
}

// Planted files in the daemon's own folders are refused, not followed, and said so.
TEST(StateFolder, APlantedApprovalIsRefused) {
    char tmpl[] = "/tmp/hostos-state-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string state = std::string(tmpl) + "/state";
    // The folder itself is private, so the link inside it is the only thing to object to.
    privateFolder(state);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // daemon starts.
    std::ofstream(std::string(tmpl) + "/teams") << "PLANTED\n";
    fs::create_symlink(std::string(tmpl) + "/teams", state + "/approved-teams");
    testsupport::PrivateDaemon daemon({{"HOSTOS_STATE_DIR", state}});
    EXPECT_TRUE(daemon.waitForLog("approved-teams is a symbolic link")) << daemon.log();
    fs::remove_all(tmpl);
}

}  // namespace
}  // namespace hosttest
