// The checks of a system-extension request, made before anything is asked of the user or
// installed: who asks, from which application, for which bundle, signed by whom.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "CodeCheck.h"
#include "hostos/sysext.h"
#include "hostos_ipc/UniqueFd.h"

namespace hostosd::sysext {

// What the checks of a request need, taken from the connection when it came.
struct CheckInput {
    bool activation = true;
    std::string identifier;
    pid_t pid = 0;
    hostos::ipc::UniqueFd executable;  // what the requester ran at its handshake
    hostos::ipc::UniqueFd process;     // its pidfd
};

// Their outcome: the first failure (code, why), or what the request goes on with.
struct Checked {
    std::int64_t code = 0;
    std::string why;
    SigningFacts requester;
    std::string source;  // activation: the extension bundle inside the application
    ::sysext::ExtensionProperties properties;
};

// The checks read and hash files of the requester's choosing, so the service runs them on its own
// thread; every function here may run on any thread and touches no state of the service.
//
// A request is checked in this order, and answered with the first failure (the code in brackets):
//   some trust anchor is installed, or no signature can be verified at all                  [8]
//   the requesting process (from the connection, never from its word): the code it ran at its
//   handshake is validly signed and carries com.apple.developer.system-extension.install = true [2]
//   the requester still runs                                                                 [1]
//   its executable lies in a bundle (B/Contents/MacOS/...)                                   [3]
// and an activation goes on with
//   B/Contents/Library/SystemExtensions/<identifier>.systemextension exists                  [4]
//   that bundle's Info.plist has a CFBundleIdentifier                                        [5]
//   ... equal to the identifier, and a CFBundleExecutable file in Contents/MacOS             [9]
//   the executable is validly signed (strict) as the identifier by the requester's team      [8]
Checked checkRequest(const CheckInput& in);

// Whether the bundle copy holds the identifier's executable, signed by the team (examined while
// the kernel holds it at its first instruction).
bool checkCopy(const std::string& bundle, const std::string& identifier, const std::string& team,
               std::string& why);

// Why no signature can be verified now, or "" while some trust anchor is found.
std::string missingTrustAnchors();
// Where trust anchors are looked for and how many there are, for the daemon's first log line.
std::string trustAnchorSummary();

}  // namespace hostosd::sysext
