// Encoding and strict parsing of the signature blob and trailer.
#include "sec/SignatureFormat.h"

#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "hostos/sec.h"
#include "sec/Entitlements.h"
#include "sec/OpenSSLHandles.h"

namespace hostos::signing {
namespace {

// Turns a SignatureContents into the record blob and back, and finds that blob at the end of an
// open file. Blob and sealed message are both built on recordsBeforeSeal, so the bytes sealed are
// the bytes stored. Reading runs from the trailer to the blob to parseBlob, which takes the
// records in tag order from a shrinking view and gives up at the first mismatch. Nothing here
// compares the seal or the code digest with anything: the state Signed means well formed, not
// verified.
enum Tag : std::uint16_t {
    kIdentifier = 1,
    kFlags = 2,
    kEntitlements = 3,
    kCodeDigest = 4,
    kCertificates = 5,
    kSeal = 6,
};

constexpr std::uint32_t kKnownFlags = sec::kSecCodeSignatureAdhoc | sec::kSecCodeSignatureRuntime;

void putU16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

void putU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reads in[0] to in[3] without a length check, so callers must pass at least four bytes. Going
// from the last byte down, 10 01 00 00 gives 0, 0, 1 and then 0x110, which is 272.
std::uint32_t getU32(std::string_view in) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[i]);
    return v;
}

void putRecord(std::string& out, Tag tag, std::string_view value) {
    putU16(out, tag);
    putU32(out, static_cast<std::uint32_t>(value.size()));
    out.append(value);
}

// Leaves out the seal, so it can run before one exists. An ad-hoc signature still gets a
// certificates record, with length 0, because the parser expects all the tags.
std::string recordsBeforeSeal(const SignatureContents& c) {
    std::string out;
    putRecord(out, kIdentifier, c.identifier);
    std::string flags;
    putU32(flags, c.flags);
    putRecord(out, kFlags, flags);
    putRecord(out, kEntitlements, c.entitlements);
    putRecord(
        out, kCodeDigest,
        std::string_view(reinterpret_cast<const char*>(c.codeDigest.data()), c.codeDigest.size()));
    std::string certificates;
    for (const auto& der : c.certificates) {
        putU32(certificates, static_cast<std::uint32_t>(der.size()));
        certificates.append(der);
    }
    putRecord(out, kCertificates, certificates);
    return out;
}

// Takes the next record, which must carry `tag`.
std::optional<std::string_view> takeRecord(std::string_view& in, Tag tag) {
    // The header is six bytes: two of tag, four of length.
    if (in.size() < 6) return std::nullopt;
    const std::uint16_t found = static_cast<std::uint16_t>(
        static_cast<unsigned char>(in[0]) | (static_cast<unsigned char>(in[1]) << 8));
    const std::uint32_t length = getU32(in.substr(2, 4));
    // Comparing with size - 6, which the check above keeps from wrapping, avoids adding 6 to an
    // untested length. With 40 bytes left, a length of 34 fits and 35 is refused.
    if (found != tag || length > in.size() - 6) return std::nullopt;
    // The value is a view into the caller's bytes, so it must be copied to outlive them.
    const std::string_view value = in.substr(6, length);
    in.remove_prefix(6 + std::size_t{length});
    return value;
}

bool validIdentifier(std::string_view id) {
    if (id.empty() || id.size() > kMaxIdentifierSize) return false;
    // The unsigned type matters: as a signed char, bytes from 0x80 up would be negative. The range
    // leaves out space (0x20), DEL (0x7f) and everything beyond ASCII.
    for (unsigned char c : id) {
        if (c < 0x21 || c > 0x7e) return false;
    }
    return true;
}

bool isOneCertificate(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 moves p past what it decoded. Requiring p to stop exactly at the end refuses a
    // certificate followed by extra bytes.
    return cert && p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
}

// pread may return fewer bytes than asked, so this loops until all have arrived. End of file
// counts as failure, which also catches a file that shrinks while it is read.
bool readFully(int fd, char* out, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

}  // namespace

Digest sha256(std::string_view bytes) {
    Digest digest{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    return digest;
}

std::string sealedMessage(const SignatureContents& contents) {
    // The domain prefix keeps a seal from being taken for a signature over some other kind of
    // message made with the same key.
    return std::string(kSealDomain) + recordsBeforeSeal(contents);
}

std::string encodeBlob(const SignatureContents& contents) {
    std::string out = recordsBeforeSeal(contents);
    putRecord(out, kSeal, contents.seal);
    return out;
}

std::string encodeTrailer(std::size_t blobLength) {
    std::string out(kTrailerMagic);
    putU32(out, kFormatVersion);
    putU32(out, static_cast<std::uint32_t>(blobLength));
    return out;
}

// The view is a copy, so consuming it does not disturb the caller's. Fields are filled as they
// pass, and a failure drops the half-filled result.
std::optional<SignatureContents> parseBlob(std::string_view in) {
    SignatureContents c;
    const auto identifier = takeRecord(in, kIdentifier);
    if (!identifier || !validIdentifier(*identifier)) return std::nullopt;
    c.identifier = std::string(*identifier);

    const auto flags = takeRecord(in, kFlags);
    if (!flags || flags->size() != 4) return std::nullopt;
    c.flags = getU32(*flags);
    if ((c.flags & ~kKnownFlags) != 0) return std::nullopt;

    const auto entitlements = takeRecord(in, kEntitlements);
    // The size test comes first, so the canonical-form check never gets more than
    // kMaxEntitlementsSize bytes.
    if (!entitlements || entitlements->size() > kMaxEntitlementsSize ||
        !isCanonicalEntitlements(*entitlements)) {
        return std::nullopt;
    }
    c.entitlements = std::string(*entitlements);

    const auto digest = takeRecord(in, kCodeDigest);
    if (!digest || digest->size() != c.codeDigest.size()) return std::nullopt;
    std::copy(digest->begin(), digest->end(), reinterpret_cast<char*>(c.codeDigest.data()));

    auto certificates = takeRecord(in, kCertificates);
    if (!certificates) return std::nullopt;
    // Each turn takes a four-byte length and that many bytes. Certificates of 700 and 500 bytes
    // make a value of 1208: the first turn leaves 504, the second 0. A ninth certificate is
    // refused before it is decoded.
    while (!certificates->empty()) {
        if (certificates->size() < 4 || c.certificates.size() == kMaxCertificates)
            return std::nullopt;
        const std::uint32_t length = getU32(certificates->substr(0, 4));
        certificates->remove_prefix(4);
        if (length == 0 || length > certificates->size()) return std::nullopt;
        const std::string_view der = certificates->substr(0, length);
        if (!isOneCertificate(der)) return std::nullopt;
        c.certificates.emplace_back(der);
        certificates->remove_prefix(length);
    }
    const bool adhocFlag = (c.flags & sec::kSecCodeSignatureAdhoc) != 0;
    // Refuses both mismatches: the ad-hoc flag beside certificates, and no certificates without
    // the flag.
    if (adhocFlag != c.adhoc()) return std::nullopt;

    const auto seal = takeRecord(in, kSeal);
    if (!seal || seal->empty() || !in.empty()) return std::nullopt;
    // An ad-hoc seal is a digest of fixed size. A DER-encoded ECDSA signature varies in length, so
    // it gets only an upper bound.
    if (c.adhoc() ? seal->size() != sizeof(Digest) : seal->size() > 512) return std::nullopt;
    c.seal = std::string(*seal);
    return c;
}

FileSignature readSignature(int fd) {
    FileSignature result;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return result;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::string trailer(kTrailerSize, '\0');
    // The size test must come first, or size - kTrailerSize would wrap for a file under 16 bytes.
    if (size < kTrailerSize || !readFully(fd, trailer.data(), kTrailerSize, size - kTrailerSize) ||
        std::string_view(trailer).substr(0, kTrailerMagic.size()) != kTrailerMagic) {
        result.state = SignatureState::Unsigned;
        result.codeLength = size;
        return result;
    }
    // The magic matched, so the file claims a signature, and a defect in the trailer or blob now
    // means Malformed instead of Unsigned.
    result.state = SignatureState::Malformed;
    const std::uint32_t version = getU32(std::string_view(trailer).substr(8, 4));
    const std::uint32_t blobLength = getU32(std::string_view(trailer).substr(12, 4));
    // These bounds hold before the blob is allocated and keep the subtraction below from wrapping.
    // A 10000-byte file with a 1984-byte blob has 10000 - 16 - 1984 = 8000 bytes of code.
    if (version != kFormatVersion || blobLength == 0 || blobLength > kMaxBlobSize ||
        blobLength > size - kTrailerSize) {
        return result;
    }
    result.codeLength = size - kTrailerSize - blobLength;
    std::string blob(blobLength, '\0');
    if (!readFully(fd, blob.data(), blobLength, result.codeLength)) {
        result.state = SignatureState::Unreadable;
        return result;
    }
    auto contents = parseBlob(blob);
    if (!contents) return result;
    result.contents = std::move(*contents);
    result.state = SignatureState::Signed;
    return result;
}

std::optional<Digest> digestOfPrefix(int fd, std::uint64_t length) {
    MDCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::string buffer(1u << 20, '\0');
    std::uint64_t offset = 0;
    // Hashes in pieces of at most 1 MiB, so memory use does not grow with the file: 2.5 MiB takes
    // turns of 1, 1 and 0.5 MiB. A length of 0 skips the loop and gives the digest of no bytes.
    while (offset < length) {
        const std::size_t chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - offset));
        if (!readFully(fd, buffer.data(), chunk, offset)) return std::nullopt;
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), chunk) != 1) return std::nullopt;
        offset += chunk;
    }
    Digest digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

}  // namespace hostos::signing
