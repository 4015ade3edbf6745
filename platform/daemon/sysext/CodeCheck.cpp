// The requester's and the extension's code signatures, read through the platform's signing API.
#include "CodeCheck.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "hostos/sec.h"
#include "hostos_internal/signature.h"
#include "hostos_ipc/Protocol.h"

namespace hostosd::sysext {

namespace {
std::optional<SigningFacts> factsOf(const sec::Code& code, std::string& why);
}  // namespace

// Looks the running process up by its pid as a guest of the platform's code-signing API, then
// leaves every judgement to factsOf, so both overloads apply the same rules. StoppedChild holds an
// extension at exec while this is called on it.
std::optional<SigningFacts> verifiedSigningFacts(pid_t pid, std::string& why) {
    cf::Dictionary attributes;
    attributes.entries.emplace(std::string(sec::kSecGuestAttributePid), std::int64_t{pid});
    sec::Code code;
    if (const auto status =
            sec::codeCopyGuestWithAttributes(nullptr, &attributes, sec::kSecCSDefaultFlags, &code);
        status != sec::errSecSuccess) {
        // The numeric status goes into the reason because callers get no other trace of which step
        // failed.
        why = "its running code cannot be read (status " + std::to_string(status) + ")";
        return std::nullopt;
    }
    return factsOf(code, why);
}

// Takes the executable descriptor and pidfd instead of a pid, so the answer concerns the file read
// at the handshake even if the peer has since run something else.
std::optional<SigningFacts> verifiedSigningFacts(int executable, int pidfd, std::string& why) {
    const sec::Code code = hostos::internal::guestOfExecutable(executable, pidfd);
    if (!code) {
        why = "its code is not known (no executable read at its handshake)";
        return std::nullopt;
    }
    return factsOf(code, why);
}

namespace {
// Order matters here: validity is established first, and identifier, team and entitlements are
// read only from code that passed it.
std::optional<SigningFacts> factsOf(const sec::Code& code, std::string& why) {
    if (const auto status = sec::codeCheckValidity(code, sec::kSecCSStrictValidate, nullptr);
        status != sec::errSecSuccess) {
        why = "its signature is not valid (status " + std::to_string(status) + ")";
        return std::nullopt;
    }
    cf::Dictionary information;
    if (const auto status =
            sec::codeCopySigningInformation(code, sec::kSecCSSigningInformation, &information);
        status != sec::errSecSuccess) {
        why = "its signing information cannot be read (status " + std::to_string(status) + ")";
        return std::nullopt;
    }
    SigningFacts facts;
    // Code without a string identifier counts as unsigned. The check on the type keeps std::get
    // below from throwing.
    const auto identifier = information.entries.find(sec::kSecCodeInfoIdentifier);
    if (identifier == information.entries.end() ||
        !std::holds_alternative<std::string>(identifier->second)) {
        why = "it is not signed";
        return std::nullopt;
    }
    facts.identifier = std::get<std::string>(identifier->second);
    // A missing team is no failure. It leaves facts.team empty, which ExtensionProcess::start then
    // refuses because it demands a particular team.
    const auto team = information.entries.find(sec::kSecCodeInfoTeamIdentifier);
    if (team != information.entries.end()) {
        if (const auto* text = std::get_if<std::string>(&team->second)) facts.team = *text;
    }
    const auto entitlements = information.entries.find(sec::kSecCodeInfoEntitlementsDict);
    if (entitlements != information.entries.end()) {
        if (const auto* dict = std::get_if<cf::DictionaryPtr>(&entitlements->second);
            dict != nullptr && *dict != nullptr) {
            // The entitlement counts only as a boolean true. A string "true" or the number 1
            // leaves mayInstallExtensions false, as does a missing entry.
            const auto entry = (*dict)->entries.find(std::string_view(kInstallEntitlement));
            facts.mayInstallExtensions = entry != (*dict)->entries.end() &&
                                         std::holds_alternative<bool>(entry->second) &&
                                         std::get<bool>(entry->second);
        }
    }
    return facts;
}
}  // namespace

// Forks a child that asks to be traced and then calls execve. The kernel stops a traced process
// with SIGTRAP once exec succeeds, so the parent's waitpid returns with the new image loaded and
// none of it run. The caller can then inspect it and either resume or destroy it.
std::optional<StoppedChild> StoppedChild::spawn(const std::string& executable,
                                                const std::vector<std::string>& environment,
                                                std::string& why, int connection) {
    // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
    std::vector<char*> argv{const_cast<char*>(executable.c_str()), nullptr};
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    // Read before fork, so that the child has a fixed value to compare its own parent with.
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) {
        why = std::string("fork failed: ") + std::strerror(errno);
        return std::nullopt;
    }
    if (pid == 0) {
        // A blocked-signal mask and ignored signals survive exec. Without this reset the extension
        // would inherit the daemon's, and a blocked SIGTERM would defeat an orderly stop.
        sigset_t all;
        sigemptyset(&all);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);
        for (const int sig : {SIGPIPE, SIGCHLD, SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after prctl. If the daemon ended between
        // fork and prctl, the child already has another parent, and it leaves here.
        if (::getppid() != parent) ::_exit(126);
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0) ::_exit(126);
        // First descriptor number to close before exec. Without a connection everything from 3 up
        // goes; with one, closing starts just above the handed descriptor.
        unsigned firstClosed = 3;
        if (connection >= 0) {
            constexpr int handed = hostos::ipc::proto::kHandedConnectionFd;
            // dup2 onto itself would leave close-on-exec set.
            if (connection == handed ? ::fcntl(handed, F_SETFD, 0) != 0
                                     : ::dup2(connection, handed) != handed) {
                ::_exit(126);
            }
            firstClosed = handed + 1;
        }
        ::syscall(SYS_close_range, firstClosed, ~0u, 0u);
        // Fail closed: a child that cannot be held at exec never runs.
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // waitpid is repeated when a signal interrupts it, since returning early would leave the
    // child's state unknown.
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, __WALL);
    } while (waited < 0 && errno == EINTR);
    if (waited == pid && WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP)
        return StoppedChild(pid);
    // The child's exit codes tell the cases apart: 127 means execve itself returned, 126 that a
    // setup step before it failed.
    if (waited == pid && WIFEXITED(status)) {
        why =
            WEXITSTATUS(status) == 127 ? "it cannot be executed" : "it cannot be held for checking";
    } else {
        why = "it did not reach its first instruction";
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, __WALL);
    }
    return std::nullopt;
}

// pid_ is -1 after a move or resume(), so only the object that still holds the stopped child kills
// and reaps it.
StoppedChild::~StoppedChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, __WALL) < 0 && errno == EINTR) {
    }
}

// Clearing pid_ hands the child over: the destructor no longer kills it, and the caller must reap
// it.
pid_t StoppedChild::resume() {
    const pid_t pid = pid_;
    ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    pid_ = -1;
    return pid;
}

}  // namespace hostosd::sysext
