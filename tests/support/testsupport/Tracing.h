// Test support: what another process of the same user may do to a process, as a process without
// privileges sees it (a test that runs as root drops every capability in a child first).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Runs `path args` as a process of the test's user that has no privilege over other processes'
// tracing (CAP_SYS_PTRACE, which a test running as root has): through setpriv as root, as it is
// otherwise. Two such processes stand to each other as two processes of an ordinary user do.
std::pair<std::string, std::vector<std::string>> withoutTracePrivilege(
    const std::string& path, std::vector<std::string> args = {});

// Whether a process of the same user without the tracing privilege may attach to pid
// (PTRACE_ATTACH, then detaching at once) and open its memory for writing (/proc/<pid>/mem): true
// when both succeed, false when both fail with a permission error, none when the answer is mixed or
// another error came (the process is gone). The process asked about is one started
// withoutTracePrivilege. Forks; the child makes system calls only.
std::optional<bool> sameUserMayTrace(pid_t pid);

}  // namespace testsupport
