// What the daemon reads from a client's code signature when the client connects.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "hostos/sec.h"
#include "hostos_internal/unique_fd.h"

namespace hostos::internal {

// The signing identifier of the executable open at exeFd (for a client: /proc/<pid>/exe opened
// while its pidfd shows it running), when the file ends in a structurally intact signature; none
// for unsigned or malformed files. Neither the code digest nor the certificate chain is checked:
// whoever relies on the identifier validates the code itself (sec::codeCheckValidity). Reads with
// pread; any thread.
std::optional<std::string> signingIdentifierOfExecutable(int exeFd);

// The code of a client connected to this process (an extension's client), as the daemon captured it
// at the client's handshake: the executable it ran then and a pidfd of its process, under a key of
// the caller's (the client's UUID). While such a record is held for a pid, a guest code object for
// that pid (sec::codeCopyGuestWithAttributes) is made from it, never from what the pid runs by
// then; records of one pid that name different files make it fail. Any thread.
void rememberClientCode(const std::string& key, pid_t pid, hostos::UniqueFD executable,
                        hostos::UniqueFD process);
void forgetClientCode(const std::string& key);

// A guest code object for a process whose executable the caller holds (the daemon's copy of what a
// peer ran at its handshake) and a pidfd of that process (duplicated here); null when either is
// invalid. Any thread.
sec::Code guestOfExecutable(int executable, int process);

// Whether this process runs under the hardened runtime: its signature carries
// kSecCodeSignatureRuntime, and the platform made it non-dumpable as it started (before the
// program's own constructors), so that no other process of its user may trace it or write its
// memory. Any thread.
bool hardenedRuntimeActive();

// The thread tracing pid (0 when none), as /proc/<pid>/status says; none when it cannot be read
// (the process has ended). Any thread.
std::optional<pid_t> tracerOf(pid_t pid);
// Yes when pid is traced by a thread of another process than this one (or its tracer cannot be
// read): this process's own holding of a child at its exec does not count.
bool tracedByAnother(pid_t pid);
// The pid of the process a pidfd of this process refers to (its fdinfo); none when the descriptor
// is no pidfd or its process has ended. Any thread.
std::optional<pid_t> pidOfPidfd(int pidfd);

}  // namespace hostos::internal
