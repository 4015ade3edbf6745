// Signing identities on disk: a root (a self-signed certificate authority) and the team identities
// it issues, each a folder with key.pem (private key, mode 0600) and certificate.pem. A team
// certificate names its team identifier as the one organizational-unit entry of its subject.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sec/OpenSSLHandles.h"

namespace hostos::signing {

inline constexpr std::string_view kKeyFile = "key.pem";
inline constexpr std::string_view kCertificateFile = "certificate.pem";

struct Identity {
    PKeyPtr key;
    X509Ptr certificate;
    std::string teamIdentifier;  // empty for a root
};

// What a team certificate says about its validity and use; the defaults make a proper one.
struct TeamCertificateOptions {
    std::int64_t notBeforeOffsetSeconds = -300;
    std::int64_t lifetimeSeconds = std::int64_t{10} * 365 * 24 * 3600;
    bool codeSigningUsage = true;  // extended key usage codeSigning and key usage digitalSignature
};

// Team identifiers: 1 to 64 ASCII letters and digits.
bool validTeamIdentifier(std::string_view team);
// Ten random upper-case letters and digits.
std::string randomTeamIdentifier();

// Creates the folder `dir` (which must not exist; mode 0700) with a new P-256 key and a
// self-signed CA certificate named `name`. False with `error` set on failure.
bool createRoot(const std::string& dir, const std::string& name, std::string* error);
// Creates the folder `dir` with a new key and a certificate for `team`, issued by the root in
// `rootDir`.
bool createTeam(const std::string& rootDir, const std::string& team, const std::string& dir,
                std::string* error, const TeamCertificateOptions& options = {});

// Loads an identity folder. The key file must belong to the caller and be readable by nobody else;
// the certificate must match the key. For a team identity the team identifier is read from the
// certificate, and a certificate without one is refused.
std::optional<Identity> loadIdentity(const std::string& dir, bool team, std::string* error);

// The team identifier of a certificate: its subject's single OU entry, when valid.
std::optional<std::string> teamIdentifierOfCertificate(X509* certificate);
X509Ptr certificateFromDER(std::string_view der);
std::string certificateToDER(X509* certificate);
X509Ptr certificateFromPEMFile(const std::string& path);
// Lowercase hex SHA-256 of the DER form.
std::string certificateFingerprint(X509* certificate);

// Writes `data` to a new file (which must not exist) with `mode`; false with `error` on failure.
bool writeNewFile(const std::string& path, std::string_view data, unsigned mode,
                  std::string* error);
// Replaces `path` atomically: writes a temporary file beside it with `mode`, then renames it.
bool replaceFile(const std::string& path, std::string_view data, unsigned mode, std::string* error);

}  // namespace hostos::signing
