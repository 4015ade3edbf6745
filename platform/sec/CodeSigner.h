// Signing an executable: with a team identity or ad hoc; an earlier signature is replaced.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sec/Identity.h"

namespace hostos::signing {

inline constexpr std::string_view kApplicationIdentifierEntitlement =
    "com.apple.application-identifier";
inline constexpr std::string_view kTeamIdentifierEntitlement =
    "com.apple.developer.team-identifier";

struct SigningRequest {
    std::string identifier;
    const Identity* identity = nullptr;  // none: ad hoc
    std::string entitlements = "{}";     // canonical JSON object
    bool hardened = false;               // kSecCodeSignatureRuntime
};

// The signed image of `code` (bytes without a signature). A team signature also stamps the
// application-identifier ("<team>.<identifier>") and team-identifier entitlements.
std::optional<std::string> signImage(std::string_view code, const SigningRequest& request,
                                     std::string* error);

// Signs the file at `path` in place (written beside it and renamed over it, mode kept). A file
// that already carries an intact signature is signed afresh from its unsigned bytes; one with a
// damaged signature is refused.
bool signFile(const std::string& path, const SigningRequest& request, std::string* error);

}  // namespace hostos::signing
