// Attaching to a process as an unprivileged process of its user would.
#include "testsupport/Tracing.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace testsupport {

std::pair<std::string, std::vector<std::string>> withoutTracePrivilege(
    const std::string& path, std::vector<std::string> args) {
    if (::geteuid() != 0) return {path, std::move(args)};
    // For root, exec rebuilds the permitted set from the bounding and inheritable sets, so the
    // capability has to leave both to stay gone in the program.
    std::vector<std::string> wrapped = {"--bounding-set=-sys_ptrace", "--inh-caps=-sys_ptrace",
                                        "--", path};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return {"/usr/bin/setpriv", std::move(wrapped)};
}

std::optional<bool> sameUserMayTrace(pid_t pid) {
    char mem[64];
    std::snprintf(mem, sizeof mem, "/proc/%d/mem", int(pid));
    // Done in a child because a capability dropped from the permitted set can't be taken back, and
    // the test process must keep its own.
    const pid_t child = ::fork();
    if (child == 0) {
        // Same user, without what CAP_SYS_PTRACE lets root do.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2] = {};
        if (::syscall(SYS_capget, &header, caps) != 0) ::_exit(10);
        // Capabilities are spread over 32-bit words: CAP_SYS_PTRACE is 19, so this is bit 19 of
        // word 0.
        const unsigned bit = 1u << (CAP_SYS_PTRACE % 32);
        auto& word = caps[CAP_SYS_PTRACE / 32];
        word.effective &= ~bit;
        word.permitted &= ~bit;
        word.inheritable &= ~bit;
        if (::syscall(SYS_capset, &header, caps) != 0) ::_exit(10);
        int attach = 0;
        if (::ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) == 0) {
            // Attaching sends a stop signal, and a detach works only on a stopped tracee, so the
            // stop is awaited first.
            int status = 0;
            ::waitpid(pid, &status, __WALL);
            ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
            attach = 1;
        } else if (errno != EPERM) {
            ::_exit(11);
        }
        // Opening the memory file is a second probe of the same permission. If the two disagree,
        // the child exits with 13 rather than pick one.
        int write = 0;
        const int fd = ::open(mem, O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            write = 1;
        } else if (errno != EACCES && errno != EPERM) {
            ::_exit(12);
        }
        ::_exit(attach == write ? attach : 13);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return {};
    // Only 0 and 1 are answers; the codes 10 to 13 mean the probe itself failed and give no value.
    switch (WEXITSTATUS(status)) {
        case 0:
            return false;
        case 1:
            return true;
        default:
            return std::nullopt;
    }
}

}  // namespace testsupport
