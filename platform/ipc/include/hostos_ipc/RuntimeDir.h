// Where a process of the platform finds its daemon: the one rule every side (the daemon, the
// camera library, the system-extension client, the hardened runtime's greeting) follows.
#pragma once

#include <string>

namespace hostos::ipc {

// HOSTOS_RUNTIME_DIR, else $XDG_RUNTIME_DIR/hostos; empty when neither is set (there is then no
// daemon to reach, and the daemon itself does not start).
std::string runtimeDirFromEnvironment();

// The daemon's socket in that folder; empty when there is no folder.
std::string daemonSocketPath();

}  // namespace hostos::ipc
