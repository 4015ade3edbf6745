// Why this process cannot reach the daemon: what its connections found, for the platform's status
// text (hostos/status.h).
#pragma once

#include <string>

namespace hostos::internal {

// Records why the latest attempt to reach the daemon failed, or why the daemon ended a connection;
// the latest word wins. Any thread.
void noteDaemonUnreachable(std::string why);
// The latest such word; empty when nothing failed. Any thread.
std::string daemonUnreachable();
// Why no daemon listens at dir's socket, as a sentence: the folder is missing, is no folder of this
// user, is open to others (a daemon refuses to serve from it), or has no socket.
std::string whyNoDaemonIn(const std::string& dir);

}  // namespace hostos::internal
