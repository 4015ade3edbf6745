// Placeholder until code signing exists: no client is trusted.
#include "extension/WriterTrust.h"

namespace orvane {

bool trustedWriter(const cmio::ExtensionClient&) { return false; }

std::optional<std::string> teamOf(const sec::Code&) { return std::nullopt; }

}  // namespace orvane
