// The daemon's view of who a peer is, with a real child process at the other end of a real
// socket: a message another process sends is refused, the code fixed at the hello is held open,
// a peer that runs another program since its hello is refused, and the last messages of a peer
// that ended stand.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "daemon/PeerIdentity.h"
#include "hostos_ipc/Socket.h"
#include "testsupport/Process.h"

namespace hostosd {
namespace {

using namespace std::chrono_literals;

// A child that connects to the listening socket, then waits for one byte on a pipe: 'e' makes it
// exec /bin/sleep (it runs another program), anything else makes it exit.
class ConnectedChild {
  public:
    explicit ConnectedChild(const std::string& socket) {
        int go[2];
        if (::pipe2(go, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(go[1]);
            const ipc::UniqueFd connection = ipc::connectTo(socket);
            char what = 0;
            if (connection && ::read(go[0], &what, 1) == 1 && what == 'e') {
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

    const std::string refusal = identity.refusal(::getpid());
    EXPECT_EQ(refusal, "a message sent by pid " + std::to_string(::getpid()) +
                           ", not by the process that connected");
    EXPECT_EQ(identity.refusal(child.pid()), "");
    identity.fixAtHello();
    EXPECT_EQ(identity.refusal(::getpid()), refusal);
    EXPECT_EQ(identity.refusal(child.pid()), "");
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
    EXPECT_EQ(identity.refusal(child.pid()), "runs another program than at its handshake");
    // What services check stays what it ran at its hello.
    EXPECT_EQ(inodeOf(identity.peer().executable), inodeOf("/proc/self/exe"));

    // A process that ended runs nothing else: its last messages stand.
    child.end();
    EXPECT_EQ(identity.refusal(identity.peer().pid), "");
}

}  // namespace
}  // namespace hostosd
