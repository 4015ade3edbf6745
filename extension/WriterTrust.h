// Who may write into the camera: only our own bridge, signed by the extension's own team.
#pragma once

#include <hostos/cmio_extension.h>
#include <hostos/sec.h>

#include <optional>
#include <string>

namespace orvane {

// Yes when the client is a trusted writer: its signing identifier is exactly the bridge signing
// identifier, the code running in its process (looked up by pid) passes strict validation, and its
// team is non-empty and equal to the team of the extension's own running code. Every call asks the
// code-signing services afresh (the own team included); anything that cannot be verified is no.
// Called on the main queue by the sink stream's authorizedToStartStreamForClient; synchronous.
bool trustedWriter(const cmio::ExtensionClient& client);

// The team identifier in a code object's signing information, or none (unsigned, ad-hoc, or the
// information cannot be read). Does not validate the code.
std::optional<std::string> teamOf(const sec::Code& code);

}  // namespace orvane
