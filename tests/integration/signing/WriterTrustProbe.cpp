// Runs the extension's writer check in a process of its own, so that its own signature (or the
// lack of one) is what the check reads: probe (SIGNING-ID | --none) PID; exit 0 trusted, 1 not.
#include <cstdlib>
#include <optional>
#include <string>

#include "extension/WriterTrust.h"

int main(int argc, char** argv) {
    if (argc != 3) return 64;
    const std::string id = argv[1];
    const std::optional<std::string> signingID =
        id == "--none" ? std::nullopt : std::optional<std::string>(id);
    const cmio::ExtensionClient client(ns::UUID(), signingID,
                                       static_cast<std::int32_t>(std::atol(argv[2])));
    return orvane::trustedWriter(client) ? 0 : 1;
}
