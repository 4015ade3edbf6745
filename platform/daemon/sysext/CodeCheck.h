// Code-signature checks of the system-extension service: the requesting process, and an
// extension's executable examined before any of its instructions runs.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace hostosd::sysext {

// The entitlement a process needs to submit system-extension requests.
inline constexpr const char* kInstallEntitlement = "com.apple.developer.system-extension.install";

struct SigningFacts {
    std::string identifier;
    std::string team;                   // empty for ad-hoc signatures
    bool mayInstallExtensions = false;  // kInstallEntitlement is true
};

// The signing facts of the code that process `pid` runs, when its signature is valid under strict
// validation; none otherwise, with the reason in `why`. Uses only the platform's code-signing API.
std::optional<SigningFacts> verifiedSigningFacts(pid_t pid, std::string& why);
// The same for a connected peer, from the executable it ran at its handshake (Peer::executable);
// a peer without one has no valid signature.
std::optional<SigningFacts> verifiedSigningFacts(int executable, int pidfd, std::string& why);

// A child process stopped by the kernel right after exec, before its first instruction (it is
// traced by the daemon thread that spawned it until resumed). Destroying it without resume kills
// and reaps it. Loop thread only.
class StoppedChild {
  public:
    // Starts executable with exactly `environment` (NAME=value entries), standard input and output
    // on /dev/null and standard error shared with the daemon; the child dies with the daemon.
    // `connection`, when not -1, is the child's end of its connection to the daemon: it inherits
    // it as proto::kHandedConnectionFd, and no other descriptor. None, with why, when it cannot be
    // started.
    static std::optional<StoppedChild> spawn(const std::string& executable,
                                             const std::vector<std::string>& environment,
                                             std::string& why, int connection = -1);

    StoppedChild(StoppedChild&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    StoppedChild& operator=(StoppedChild&&) = delete;
    StoppedChild(const StoppedChild&) = delete;
    ~StoppedChild();

    pid_t pid() const { return pid_; }
    // Lets the child run, untraced. The caller then owns (and reaps) the running child.
    pid_t resume();

  private:
    explicit StoppedChild(pid_t pid) : pid_(pid) {}
    pid_t pid_;
};

}  // namespace hostosd::sysext
