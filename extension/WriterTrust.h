// Who may write into the camera: only our own bridge, signed by the extension's own team.
#pragma once

#include <optional>
#include <string>

#include <hostos/cmio_extension.h>
#include <hostos/sec.h>

namespace orvane {

// Yes when the client is a trusted writer: signing identifier equal to the bridge signing
// identifier, running code valid under strict validation, and a non-empty team equal to the
// extension's own. Queries the code-signing services afresh on every call; fails closed.
bool trustedWriter(const cmio::ExtensionClient& client);

// The team identifier of a code object, or none.
std::optional<std::string> teamOf(const sec::Code& code);

}  // namespace orvane
