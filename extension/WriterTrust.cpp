// Who may write into the camera: the code-signing checks behind the sink stream's authorisation.
#include "extension/WriterTrust.h"

#include <cstdint>

#include "common/Identifiers.h"

namespace orvane {

// Compares the signing team of the client's running process with that of this process.
// trustedWriter() starts with the identifier the client object reports, then looks up and
// validates the process behind its pid, and last reads its own team. teamOf() serves both sides,
// and a step that fails ends in a no.
std::optional<std::string> teamOf(const sec::Code& code) {
    cf::Dictionary information;
    if (sec::codeCopySigningInformation(code, sec::kSecCSSigningInformation, &information) !=
        sec::errSecSuccess) {
        return std::nullopt;
    }
    return information.string(sec::kSecCodeInfoTeamIdentifier);
}

bool trustedWriter(const cmio::ExtensionClient& client) {
    const std::optional<std::string>& signingID = client.signingID();
    if (!signingID || *signingID != kBridgeSigningIdentifier) return false;

    cf::Dictionary attributes;
    attributes.entries.emplace(std::string(sec::kSecGuestAttributePid),
                               std::int64_t{std::int32_t{client.pid()}});
    sec::Code guest;
    if (sec::codeCopyGuestWithAttributes(nullptr, &attributes, sec::kSecCSDefaultFlags, &guest) !=
        sec::errSecSuccess) {
        return false;
    }
    const sec::OSStatus validity =
        sec::codeCheckValidity(guest, sec::kSecCSStrictValidate, nullptr);
    // Read before the verdict is looked at, so that one reset() releases the guest on both
    // outcomes; the team counts only if validity passed.
    const std::optional<std::string> clientTeam = teamOf(guest);
    guest.reset();
    if (validity != sec::errSecSuccess) return false;
    // Two absent teams would compare equal as optionals, so none and empty are ruled out on both
    // sides.
    if (!clientTeam || clientTeam->empty()) return false;

    sec::Code self;
    if (sec::codeCopySelf(sec::kSecCSDefaultFlags, &self) != sec::errSecSuccess) return false;
    const std::optional<std::string> ownTeam = teamOf(self);
    self.reset();
    return ownTeam && !ownTeam->empty() && *ownTeam == *clientTeam;
}

}  // namespace orvane
