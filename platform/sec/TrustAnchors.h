// The platform's trust anchors: root certificates in a folder of PEM files, a platform setting.
#pragma once

#include <optional>
#include <string>

#include "sec/OpenSSLHandles.h"

namespace hostos::signing {

// HOSTOS_TRUST_ANCHORS when set and not empty; otherwise
// ${XDG_CONFIG_HOME:-$HOME/.config}/hostos/trust-anchors, with the account's home folder from the
// user database when HOME is unset. None when no folder can be named.
std::optional<std::string> trustAnchorsDirectory();

// A store holding every certificate of every *.pem file in `dir`; empty when there are none or
// the folder cannot be read (nothing is trusted then).
X509StorePtr loadTrustAnchors(const std::string& dir);

// Copies the root certificate of the identity folder `rootDir` into the anchors folder (created
// if missing) as <fingerprint>.pem, atomically; trusting the same root twice changes nothing.
// The certificate must be a self-signed CA. Sets `installed` to the anchor's path.
bool trustRoot(const std::string& rootDir, const std::string& anchorsDir, std::string* installed,
               std::string* error);

}  // namespace hostos::signing
