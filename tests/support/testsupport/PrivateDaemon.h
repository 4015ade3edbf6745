// Test support: a private platform daemon (bin/hostosd) in its own temporary runtime directory.
//
//   testsupport::PrivateDaemon daemon;                      // started and answering
//   testsupport::Process ext(testsupport::binPath("hostos-test-extension"), {"--uid", "x"},
//                            daemon.env());                 // children reach this daemon
//
// The constructor creates a fresh runtime directory (mkdtemp, mode 0700), starts the daemon with
// HOSTOS_RUNTIME_DIR pointing there, HOSTOS_STATE_DIR at its folder "state" (unless the extra
// settings name another) plus any extra HOSTOS_* settings, and returns once the daemon's socket
// answers a handshake. The daemon is hostosd-test, the test build of hostosd: it lets any peer
// publish cameras (HOSTOS_TEST_ANY_PUBLISHER, default 1), as the test doubles that run without the
// system-extension service need; pass HOSTOS_TEST_ANY_PUBLISHER=0 for the production rule, or
// program "hostosd" for the production daemon itself (a name in the build's bin folder; an
// absolute path is run as it is). It aborts the test (GoogleTest fatal failure
// is not available in a constructor, so it throws std::runtime_error) when the daemon does not come
// up within 10 s. The destructor stops the daemon (SIGTERM, then SIGKILL) and removes the
// directory.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "testsupport/Process.h"

namespace testsupport {

class PrivateDaemon {
  public:
    // extraEnv: further settings for the daemon (for example HOSTOS_TRUST_ANCHORS); env() hands
    // them to children as well.
    explicit PrivateDaemon(Env extraEnv = {}, std::string program = "hostosd-test");
    ~PrivateDaemon();
    PrivateDaemon(const PrivateDaemon&) = delete;
    PrivateDaemon& operator=(const PrivateDaemon&) = delete;

    const std::string& runtimeDir() const { return dir_; }
    // The state folder the daemon was given (HOSTOS_STATE_DIR).
    std::string stateDir() const;
    std::string socketPath() const;
    // The environment a child needs to use this daemon: HOSTOS_RUNTIME_DIR and the extra settings.
    Env env() const;
    // Points the test process itself at this daemon (setenv of env()), for tests that call the
    // platform library in-process. The library connects lazily and reconnects after its daemon went
    // away, so a later PrivateDaemon can take over.
    void useInThisProcess() const;

    pid_t pid() const { return process_->pid(); }
    // The daemon's own process: its log lines are on stderr (process().stderrText()).
    Process& process() { return *process_; }
    std::string log() const { return process_->stderrText(); }
    // Waits until the log holds `text` (true) or the bound passes. The daemon writes a line before
    // it sends what follows from it, but its log arrives through a pipe of its own: a test that saw
    // an effect elsewhere (another process's output, a closed socket) must wait for the line rather
    // than read the log at once.
    bool waitForLog(std::string_view text,
                    std::chrono::milliseconds bound = std::chrono::seconds(5));
    // Yes while the daemon runs.
    bool alive() { return process_->running(); }
    // Yes once a new connection gets a handshake answer.
    bool answers() const;

  private:
    std::string dir_;
    Env extra_;
    std::unique_ptr<Process> process_;
};

}  // namespace testsupport
