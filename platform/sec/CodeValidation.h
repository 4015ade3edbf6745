// Strict validation of a signed executable: structure, code digest, seal and certificate chain.
#pragma once

#include "hostos/sec.h"
#include "sec/OpenSSLHandles.h"

namespace hostos::signing {

// Validates the executable open at fd against the anchors in `anchors`:
//   errSecCSUnsigned          no signature trailer at the end of the file
//   errSecCSSignatureInvalid  a trailer or blob that is not exactly the signature format
//   errSecCSSignatureFailed   code digest or seal does not match
//   errSecCSUntrusted         the leaf is no code-signing certificate naming a team, or its chain
//                             does not reach an anchor (expired, wrong issuer, not trusted)
//   errSecCSInternalError     the file cannot be read
// and errSecSuccess otherwise. Ad-hoc signatures need no anchors.
sec::OSStatus validateExecutable(int fd, X509_STORE* anchors);
// The same against the platform's trust anchors as they are now (currentTrustAnchors).
sec::OSStatus validateExecutable(int fd);

}  // namespace hostos::signing
