// The on-disk form of a code signature: a blob of records and a fixed trailer appended to the
// executable. Encoding and strict parsing only; no cryptography beyond the code digest.
//
//   [executable bytes][blob][trailer]
//
// trailer (16 bytes, the exact end of the file): magic "HOSTOSIG", format version (u32 LE, 1),
// blob length (u32 LE). blob: records (tag u16 LE, length u32 LE, value) in this order, each once:
//   1 identifier     printable ASCII, no space, 1..255 bytes
//   2 flags          u32 LE, only kSecCodeSignatureAdhoc and kSecCodeSignatureRuntime bits
//   3 entitlements   a JSON object in canonical form (sorted keys, no white space)
//   4 code digest    SHA-256 of the executable bytes (everything before the blob), 32 bytes
//   5 certificates   DER certificates, each as (u32 LE length, bytes), leaf first; none ad hoc
//   6 seal           team: ECDSA signature (DER) by the leaf's key; ad hoc: SHA-256, 32 bytes
// The seal covers "hostos-code-signature-1" plus a NUL byte followed by records 1 to 5 as stored.
// A signature is ad hoc exactly when it has no certificates, and then carries the ad-hoc flag.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostos::signing {

inline constexpr std::size_t kTrailerSize = 16;
inline constexpr std::string_view kTrailerMagic = "HOSTOSIG";
inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr std::size_t kMaxBlobSize = 1u << 20;
inline constexpr std::size_t kMaxIdentifierSize = 255;
inline constexpr std::size_t kMaxEntitlementsSize = 64u << 10;
inline constexpr std::size_t kMaxCertificates = 8;
inline constexpr std::string_view kSealDomain{"hostos-code-signature-1\0", 24};

using Digest = std::array<unsigned char, 32>;

struct SignatureContents {
    std::string identifier;
    std::uint32_t flags = 0;
    std::string entitlements = "{}";  // canonical JSON object
    Digest codeDigest{};
    std::vector<std::string> certificates;  // DER, leaf first; empty for ad-hoc signatures
    std::string seal;

    bool adhoc() const { return certificates.empty(); }
};

// Records 1 to 5 with the domain prefix: the bytes the seal covers.
std::string sealedMessage(const SignatureContents& contents);
// The whole blob, seal included.
std::string encodeBlob(const SignatureContents& contents);
std::string encodeTrailer(std::size_t blobLength);
// Strict: any deviation from the layout above (order, lengths, unknown flags, non-canonical
// entitlements, a certificate that is not exactly one DER certificate, bytes left over) gives none.
std::optional<SignatureContents> parseBlob(std::string_view blob);

enum class SignatureState { Signed, Unsigned, Malformed, Unreadable };

struct FileSignature {
    SignatureState state = SignatureState::Unreadable;
    std::uint64_t codeLength = 0;  // bytes covered by the code digest (the whole file if unsigned)
    SignatureContents contents;    // meaningful when Signed
};

// Reads the trailer and the blob of the file open at fd with pread (the file offset is untouched).
FileSignature readSignature(int fd);
// SHA-256 of the file's first `length` bytes; none when they cannot all be read.
std::optional<Digest> digestOfPrefix(int fd, std::uint64_t length);
// SHA-256 of a byte string.
Digest sha256(std::string_view bytes);

}  // namespace hostos::signing
