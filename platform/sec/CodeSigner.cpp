// Signing an executable.
#include "sec/CodeSigner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hostos/sec.h"
#include "hostos_internal/unique_fd.h"
#include "sec/Entitlements.h"
#include "sec/SignatureFormat.h"

namespace hostos::signing {
namespace {

// Yields false so that signFile can report and leave in one statement; signImage ignores the
// result and returns nullopt itself. With a null error the message is dropped.
bool fail(std::string* error, std::string message) {
    if (error) *error = std::move(message);
    return false;
}

// Without a key the seal is the plain SHA-256 of the sealed message, 32 raw bytes, which
// validateExecutable recomputes for an ad-hoc signature. With a key it is a signature over that
// same message, checked by sealVerifies, so both sides must keep SHA-256 as the digest.
std::optional<std::string> seal(const SignatureContents& contents, EVP_PKEY* key) {
    const std::string message = sealedMessage(contents);
    if (!key) {
        const Digest digest = sha256(message);
        return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
    }
    MDCtxPtr ctx(EVP_MD_CTX_new());
    std::size_t size = 0;
    // The null buffer makes this call report only the largest size the signature can have; nothing
    // is signed yet.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &size,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        return std::nullopt;
    }
    std::string signature(size, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        return std::nullopt;
    }
    // The size asked for beforehand is an upper bound: a DER-encoded ECDSA signature can come out
    // a few bytes shorter, and the unused tail must not enter the blob.
    signature.resize(size);
    return signature;
}

}  // namespace

std::optional<std::string> signImage(std::string_view code, const SigningRequest& request,
                                     std::string* error) {
    SignatureContents contents;
    contents.identifier = request.identifier;
    contents.flags = request.hardened ? sec::kSecCodeSignatureRuntime : 0;
    contents.codeDigest = sha256(code);
    auto entitlements = canonicalEntitlements(request.entitlements);
    if (!entitlements) {
        fail(error, "the entitlements are not a JSON object");
        return std::nullopt;
    }
    contents.entitlements = std::move(*entitlements);
    // Team T and identifier com.example.tool give the application identifier T.com.example.tool.
    // The identity's certificate is the only one added, and validation takes the first certificate
    // as the leaf.
    if (request.identity) {
        const std::string& team = request.identity->teamIdentifier;
        contents.entitlements = withStringEntitlements(
            contents.entitlements,
            {{std::string(kApplicationIdentifierEntitlement), team + "." + request.identifier},
             {std::string(kTeamIdentifierEntitlement), team}});
        contents.certificates.push_back(certificateToDER(request.identity->certificate.get()));
    } else {
        contents.flags |= sec::kSecCodeSignatureAdhoc;
    }
    // The sealed message is built from the contents, so flags, entitlements and certificates are
    // filled in before this step and must not change after it.
    auto sealed = seal(contents, request.identity ? request.identity->key.get() : nullptr);
    if (!sealed) {
        fail(error, "cannot sign with the identity's key");
        return std::nullopt;
    }
    contents.seal = std::move(*sealed);
    const std::string blob = encodeBlob(contents);
    // The encoder and the strict parser must agree, or the signature could never validate.
    if (!parseBlob(blob) || blob.size() > kMaxBlobSize) {
        fail(error,
             "identifier, entitlements or certificate outside the signature format's limits");
        return std::nullopt;
    }
    // The code stays at the front, so its offsets do not move; the blob and then the trailer
    // holding the blob's size follow it.
    std::string image(code);
    image += blob;
    image += encodeTrailer(blob.size());
    return image;
}

bool signFile(const std::string& path, const SigningRequest& request, std::string* error) {
    UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return fail(error, path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail(error, path + ": not a regular file");
    const FileSignature existing = readSignature(fd.get());
    if (existing.state == SignatureState::Malformed) {
        return fail(error, path + ": carries a damaged signature");
    }
    if (existing.state == SignatureState::Unreadable) return fail(error, path + ": cannot be read");
    // Just the bytes before an existing signature are read, so signing a file twice replaces the
    // old blob and trailer instead of stacking a second pair on them.
    std::string code(existing.codeLength, '\0');
    std::size_t done = 0;
    while (done < code.size()) {
        const ssize_t n =
            ::pread(fd.get(), code.data() + done, code.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file became shorter after its signature was read; going on would sign the
        // buffer's zero padding as code.
        if (n <= 0) return fail(error, path + ": cannot be read");
        done += static_cast<std::size_t>(n);
    }
    auto image = signImage(code, request, error);
    if (!image) return false;
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
    // 0100755 becomes 0755.
    return replaceFile(path, *image, st.st_mode & 07777, error);
}

}  // namespace hostos::signing
