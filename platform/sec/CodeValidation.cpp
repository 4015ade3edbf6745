// Strict validation of a signed executable.
#include "sec/CodeValidation.h"

#include <algorithm>
#include <span>

#include "sec/FileMemory.h"
#include "sec/Identity.h"
#include "sec/SignatureFormat.h"
#include "sec/TrustAnchors.h"

namespace hostos::signing {
namespace {

// OpenSSL reports every usage bit as set when a certificate lacks the usage extension, so the two
// flag tests are what make key usage and extended key usage mandatory. CA certificates are turned
// down, as are those from which no team identifier can be read.
bool isCodeSigningLeaf(X509* leaf) {
    const std::uint32_t extensions = X509_get_extension_flags(leaf);
    return X509_check_ca(leaf) == 0 && (extensions & EXFLAG_KUSAGE) != 0 &&
           (X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE) != 0 &&
           (extensions & EXFLAG_XKUSAGE) != 0 &&
           (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) != 0 &&
           teamIdentifierOfCertificate(leaf).has_value();
}

// Rebuilds the message that the signer sealed and checks the seal with the leaf's public key. The
// key is borrowed from the certificate and must not be freed here. OpenSSL returns 0 for a
// mismatch and may return a negative value for an error; both count as not verified.
bool sealVerifies(X509* leaf, const SignatureContents& contents) {
    EVP_PKEY* key = X509_get0_pubkey(leaf);
    MDCtxPtr ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
        return false;
    }
    const std::string message = sealedMessage(contents);
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(contents.seal.data()),
                            contents.seal.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

bool chainReachesAnchor(X509* leaf, std::span<const X509Ptr> intermediates, X509_STORE* anchors) {
    X509StackPtr untrusted(sk_X509_new_null());
    if (!untrusted || !anchors) return false;
    for (const auto& cert : intermediates) {
        // The extra reference belongs to the stack, while the caller keeps its own; a failed push
        // has to give it back.
        if (X509_up_ref(cert.get()) != 1) return false;
        if (sk_X509_push(untrusted.get(), cert.get()) <= 0) {
            X509_free(cert.get());
            return false;
        }
    }
    X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), anchors, leaf, untrusted.get()) != 1) return false;
    // The intermediates come from the file itself and only help to build a path, which must end in
    // the anchors. Strict mode switches off OpenSSL's workarounds for malformed certificates.
    X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_X509_STRICT);
    return X509_verify_cert(ctx.get()) == 1;
}

}  // namespace

sec::OSStatus validateExecutable(int fd, X509_STORE* anchors) {
    const auto known = signatureOf(fd);
    const FileSignature& file = known->file;
    switch (file.state) {
        case SignatureState::Unreadable:
            return sec::errSecCSInternalError;
        case SignatureState::Unsigned:
            return sec::errSecCSUnsigned;
        case SignatureState::Malformed:
            return sec::errSecCSSignatureInvalid;
        case SignatureState::Signed:
            break;
    }
    const SignatureContents& contents = file.contents;
    if (contents.adhoc()) {
        // This shows that the contents agree with their seal, not who signed them, since computing
        // the digest takes no key.
        if (sha256(sealedMessage(contents)) !=
            *reinterpret_cast<const Digest*>(contents.seal.data())) {
            return sec::errSecCSSignatureFailed;
        }
    } else {
        const std::vector<X509Ptr>& certificates = known->certificates;
        // One missing certificate spoils the whole signature, and the check comes first because
        // the leaf is used without a null test below.
        if (std::any_of(certificates.begin(), certificates.end(), [](auto& c) { return !c; })) {
            return sec::errSecCSSignatureInvalid;
        }
        X509* leaf = certificates.front().get();
        if (!isCodeSigningLeaf(leaf)) return sec::errSecCSUntrusted;
        if (!sealVerifies(leaf, contents)) return sec::errSecCSSignatureFailed;
        // Everything after the leaf is passed as an intermediate; with a single certificate the
        // span is empty and the leaf must chain straight to an anchor.
        if (!chainReachesAnchor(leaf, std::span(certificates).subspan(1), anchors)) {
            return sec::errSecCSUntrusted;
        }
    }
    // The digest covers the first codeLength bytes, leaving out the blob and trailer. No result is
    // reported as an internal error, apart from a digest that differs.
    const auto digest = codeDigest(fd, file.codeLength, contents.codeDigest);
    if (!digest) return sec::errSecCSInternalError;
    if (*digest != contents.codeDigest) return sec::errSecCSSignatureFailed;
    return sec::errSecSuccess;
}

// The store is held here until validation returns, because the other overload only borrows it.
sec::OSStatus validateExecutable(int fd) {
    X509StorePtr anchors = currentTrustAnchors();
    return validateExecutable(fd, anchors.get());
}

}  // namespace hostos::signing
