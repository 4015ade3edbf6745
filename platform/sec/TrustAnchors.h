// The platform's trust anchors: root certificates in a folder of PEM files, a platform setting.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sec/OpenSSLHandles.h"

namespace hostos::signing {

// HOSTOS_TRUST_ANCHORS when set and not empty; otherwise
// ${XDG_CONFIG_HOME:-$HOME/.config}/hostos/trust-anchors, with the account's home folder from the
// user database when HOME is unset. None when no folder can be named.
std::optional<std::string> trustAnchorsDirectory();

// The system's anchor folder, beside the user's: HOSTOS_SYSTEM_TRUST_ANCHORS when set and not
// empty, otherwise the installation's <datadir>/hostos/trust-anchors (where a package puts the root
// certificate its programs were signed under). Only root may have written what is trusted from
// it: the folder and each file must be owned by root (or by this process's user) and writable by
// no one else; anything else in it is ignored.
std::string systemTrustAnchorsDirectory();

// Every folder the platform trusts: HOSTOS_TRUST_ANCHORS alone when it is set and not empty (tests
// and private setups), else the user's folder and the system's folder, in that order.
std::vector<std::string> trustAnchorDirectories();

// The number of certificates loadTrustAnchors(trustAnchorDirectories()) would trust.
std::size_t countTrustAnchors(const std::vector<std::string>& dirs);

// A store holding every certificate of every *.pem file in `dir`; empty when there are none or
// the folder cannot be read (nothing is trusted then).
X509StorePtr loadTrustAnchors(const std::string& dir);
// The same for several folders, with the system folder's ownership rule where it applies.
X509StorePtr loadTrustAnchors(const std::vector<std::string>& dirs);
// loadTrustAnchors(trustAnchorDirectories()), remembered while every folder and every *.pem entry
// it looked at is unchanged (identity, type, owner, mode, size and times, of a link and of what it
// leads to), so that an anchor added, removed, replaced or rewritten counts at the next check
// without every check parsing every anchor. What was changed within the coarse clock's current
// tick is read afresh. Any thread; the store is shared and must not be modified.
X509StorePtr currentTrustAnchors();

// Copies the root certificate of the identity folder `rootDir` into the anchors folder (created
// if missing) as <fingerprint>.pem, atomically; trusting the same root twice changes nothing.
// The certificate must be a self-signed CA. Sets `installed` to the anchor's path.
bool trustRoot(const std::string& rootDir, const std::string& anchorsDir, std::string* installed,
               std::string* error);

}  // namespace hostos::signing
