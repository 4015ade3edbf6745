// Where a process of the platform finds its daemon.
#include "hostos_ipc/RuntimeDir.h"

#include <cstdlib>

#include "hostos_ipc/Messages.h"

namespace hostos::ipc {

std::string runtimeDirFromEnvironment() {
    // A variable that is set but empty counts as unset, so the next choice applies.
    if (const char* d = std::getenv("HOSTOS_RUNTIME_DIR"); d != nullptr && *d != '\0') return d;
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x != nullptr && *x != '\0') {
        return std::string(x) + "/hostos";
    }
    return {};
}

std::string daemonSocketPath() {
    const std::string dir = runtimeDirFromEnvironment();
    // With no directory the path stays empty instead of becoming "/hostosd.sock", and connectTo
    // refuses an empty path.
    return dir.empty() ? dir : dir + "/" + proto::kSocketName;
}

}  // namespace hostos::ipc
