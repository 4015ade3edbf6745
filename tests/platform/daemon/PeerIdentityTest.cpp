// The daemon's view of who a peer is, with a real child process at the other end of a real
// socket: a message another process sends is refused, the code fixed at the hello is held open,
// a peer that runs another program since its hello is refused, and the last messages of a peer
// that ended stand. Then the daemon itself, in a child process of its own: a peer that runs another
// program in the middle of a wake-up gets no answer that rests on its code.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/Daemon.h"
#include "daemon/PeerIdentity.h"
#include "hostos_ipc/Protocol.h"
#include "hostos_ipc/Socket.h"
#include "testsupport/Process.h"

namespace hostosd {
namespace {

using namespace std::chrono_literals;

namespace proto = hostos::ipc::proto;

// A child that connects to the listening socket and sends `messages` on it, then waits for one
// byte on a pipe: 'e' makes it exec /bin/sleep (it runs another program and keeps the connection
// open), anything else makes it exit.
class ConnectedChild {
  public:
    explicit ConnectedChild(const std::string& socket, std::vector<ipc::Message> messages = {}) {
        int go[2];
        if (::pipe2(go, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(go[1]);
            const ipc::UniqueFd connection = ipc::connectTo(socket);
            bool sent = static_cast<bool>(connection);
            for (const ipc::Message& m : messages) {
                sent = sent && ipc::sendMessage(connection.get(), m, false) == ipc::IoResult::Ok;
            }
            char what = 0;
            if (sent && ::read(go[0], &what, 1) == 1 && what == 'e') {
                ::fcntl(connection.get(), F_SETFD, 0);
                ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            }
            ::_exit(0);
        }
        ::close(go[0]);
        go_ = go[1];
    }
    ~ConnectedChild() {
        if (go_ >= 0) ::close(go_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    void tell(char what) { ASSERT_EQ(::write(go_, &what, 1), 1); }
    // Ends it and reaps it: its pid names no process now.
    void end() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int go_ = -1;
};

ino_t inodeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class PeerIdentityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/peer-identity-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        listen_ = ipc::listenAt(dir_ + "/socket");
        ASSERT_TRUE(listen_);
    }
    void TearDown() override {
        ::unlink((dir_ + "/socket").c_str());
        ::rmdir(dir_.c_str());
    }
    // The kernel's word on the peer of the next connection.
    ipc::PeerIdentity accept() {
        pollfd p{listen_.get(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 10'000), 1);
        connection_ = ipc::acceptFrom(listen_.get());
        EXPECT_TRUE(connection_);
        auto identity = ipc::peerIdentity(connection_.get());
        EXPECT_TRUE(identity);
        return identity ? std::move(*identity) : ipc::PeerIdentity{};
    }

    std::string dir_;
    ipc::UniqueFd listen_;
    ipc::UniqueFd connection_;
};

TEST_F(PeerIdentityTest, AMessageOfAnotherProcessIsRefusedBeforeAndAfterTheHello) {
    ConnectedChild child(dir_ + "/socket");
    PeerIdentity identity(7, accept());
    EXPECT_EQ(identity.peer().id, 7u);
    EXPECT_EQ(identity.peer().pid, child.pid());
    EXPECT_EQ(identity.peer().uid, ::getuid());
    EXPECT_GE(identity.peer().pidfd, 0);
    EXPECT_EQ(identity.peer().executable, -1);  // none before the hello

    const std::string refusal = identity.senderRefusal(::getpid());
    EXPECT_EQ(refusal, "a message sent by pid " + std::to_string(::getpid()) +
                           ", not by the process that connected");
    EXPECT_EQ(identity.senderRefusal(child.pid()), "");
    EXPECT_EQ(identity.programRefusal(), "");
    identity.fixAtHello();
    EXPECT_EQ(identity.senderRefusal(::getpid()), refusal);
    EXPECT_EQ(identity.senderRefusal(child.pid()), "");
    EXPECT_EQ(identity.programRefusal(), "");
}

TEST_F(PeerIdentityTest, ThePeerThatRunsAnotherProgramSinceItsHelloIsRefusedUntilItEnds) {
    ConnectedChild child(dir_ + "/socket");
    PeerIdentity identity(1, accept());
    identity.fixAtHello();
    // The code fixed at the hello is the program the child ran then (this test's, as forked),
    // held open.
    ASSERT_GE(identity.peer().executable, 0);
    EXPECT_EQ(inodeOf(identity.peer().executable), inodeOf("/proc/self/exe"));

    const std::string exe = "/proc/" + std::to_string(child.pid()) + "/exe";
    child.tell('e');
    ASSERT_TRUE(testsupport::waitUntil([&] { return inodeOf(exe) == inodeOf("/bin/sleep"); }, 10s));
    EXPECT_EQ(identity.programRefusal(), "runs another program than at its handshake");
    // The sender is still the process that connected: the kernel's word alone does not tell.
    EXPECT_EQ(identity.senderRefusal(child.pid()), "");
    // What services check stays what it ran at its hello.
    EXPECT_EQ(inodeOf(identity.peer().executable), inodeOf("/proc/self/exe"));

    // A process that ended runs nothing else: its last messages stand.
    child.end();
    EXPECT_EQ(identity.programRefusal(), "");
}

// ---- The daemon -------------------------------------------------------------------------------

// A service of the camera range that reports to the test, on a pipe, one line per message it is
// handed (its list name) and "closed" when the peer goes. At SurfaceReleased it waits until the
// peer runs /bin/sleep, so that what the peer sent after it is read in the same wake-up.
class ReportingService final : public Service {
  public:
    ReportingService(DaemonContext& context, int report) : context_(context), report_(report) {}
    std::string_view name() const override { return "reporting"; }
    std::uint32_t firstType() const override { return proto::kCameraRange.first; }
    std::uint32_t lastType() const override { return proto::kCameraRange.last; }
    bool restsOnCode(std::uint32_t type) const override { return proto::restsOnCode(type); }
    bool onMessage(PeerId peer, ipc::Message& m) override {
        report(proto::messageInfo(m.type)->name);
        if (m.type == proto::SurfaceReleased::kType) {
            const std::string exe = "/proc/" + std::to_string(context_.peer(peer)->pid) + "/exe";
            testsupport::waitUntil([&] { return inodeOf(exe) == inodeOf("/bin/sleep"); }, 10s);
        }
        return true;
    }
    void onPeerClosed(PeerId) override { report("closed"); }

  private:
    void report(const std::string& what) {
        const std::string line = what + "\n";
        [[maybe_unused]] auto n = ::write(report_, line.data(), line.size());
    }
    DaemonContext& context_;
    int report_;
};

// The daemon with only that service, in a child process, logging to a file.
class ChildDaemon {
  public:
    explicit ChildDaemon(const std::string& dir) : dir_(dir), log_(dir + "/log") {
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ::dup2(log, 2);
            Daemon daemon(dir + "/run");
            daemon.addService(std::make_unique<ReportingService>(daemon, report[1]));
            ::_exit(daemon.open() ? daemon.run() : 1);
        }
        ::close(report[1]);
        report_.reset(report[0]);
        socket_ = dir + "/run/" + proto::kSocketName;
        testsupport::waitUntil([&] { return static_cast<bool>(ipc::connectTo(socket_)); }, 10s);
    }
    ~ChildDaemon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_ + "/run", ignored);
        std::filesystem::remove(log_, ignored);
    }
    const std::string& socket() const { return socket_; }
    // What the service reported once it reported `expected` (or all it reported in 10 s).
    std::string reported(const std::string& expected) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (reported_.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{report_.get(), POLLIN, 0};
            char buffer[256];
            if (::poll(&p, 1, 100) != 1) continue;
            const ssize_t n = ::read(report_.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            reported_.append(buffer, static_cast<std::size_t>(n));
        }
        return std::exchange(reported_, {});
    }
    std::string log() const {
        std::string text;
        const ipc::UniqueFd fd(::open(log_.c_str(), O_RDONLY | O_CLOEXEC));
        char buffer[4096];
        for (ssize_t n; fd && (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

  private:
    pid_t pid_ = -1;
    std::string dir_;
    std::string log_;
    std::string socket_;
    ipc::UniqueFd report_;
    std::string reported_;
};

struct MidWakeupExec {
    const char* name;
    ipc::Message (*after)();  // sent right behind SurfaceReleased, read after the exec
    const char* reported;     // what the service then reports: the message, or the closing
    bool refused;             // the daemon closes the connection for the other program
};
void PrintTo(const MidWakeupExec& c, std::ostream* os) {
    *os << c.name;
}

class MidWakeupExecTest : public PeerIdentityTest,
                          public ::testing::WithParamInterface<MidWakeupExec> {};

// The peer's program is looked at once per wake-up, and again right before a request whose answer
// rests on its code: RegisterProvider, read after the exec in the wake-up that began before it,
// is never handed to the service; a notice that rests on nothing more than its sender is.
TEST_P(MidWakeupExecTest, OnlyWhatRestsOnTheCodeIsLookedAtAgain) {
    ChildDaemon daemon(dir_);
    std::vector<ipc::Message> sent;
    sent.push_back(proto::encode(proto::Hello{}));
    sent.push_back(proto::encode(proto::SurfaceReleased{5}));
    sent.push_back(GetParam().after());
    ConnectedChild peer(daemon.socket(), std::move(sent));
    ASSERT_EQ(daemon.reported("SurfaceReleased\n"), "SurfaceReleased\n");
    peer.tell('e');
    EXPECT_EQ(daemon.reported(GetParam().reported), GetParam().reported);
    const bool refused = daemon.log().find("closed: runs another program than at its handshake") !=
                         std::string::npos;
    EXPECT_EQ(refused, GetParam().refused) << daemon.log();
}

const MidWakeupExec kMidWakeupExecs[] = {
    {"RegisterProviderIsRefused",
     [] {
         return proto::encode(proto::RegisterProvider{1, {}});
     },
     "closed\n", true},
    {"SurfaceUnusedIsHandled",
     [] {
         return proto::encode(proto::SurfaceUnused{5, 1});
     },
     "SurfaceUnused\n", false},
};
INSTANTIATE_TEST_SUITE_P(Daemon, MidWakeupExecTest, ::testing::ValuesIn(kMidWakeupExecs),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace hostosd
