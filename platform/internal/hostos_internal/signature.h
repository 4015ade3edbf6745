// What the daemon reads from a client's code signature when the client connects.
#pragma once

#include <optional>
#include <string>

namespace hostos::internal {

// The signing identifier of the executable open at exeFd (for a client: /proc/<pid>/exe opened
// while its pidfd shows it running), when the file ends in a structurally intact signature; none
// for unsigned or malformed files. Neither the code digest nor the certificate chain is checked:
// whoever relies on the identifier validates the code itself (sec::codeCheckValidity). Reads with
// pread; any thread.
std::optional<std::string> signingIdentifierOfExecutable(int exeFd);

}  // namespace hostos::internal
