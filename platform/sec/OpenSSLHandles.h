// Owning handles for the OpenSSL objects the code-signing service uses; each frees its object once.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace hostos::signing {

// Ties an OpenSSL free function to its type at compile time, so each unique_ptr alias below
// carries a deleter without state and releases its object on every path out of a scope. The two
// inline functions adapt releases that must also reach what the object holds.
template <typename T, void (*Free)(T*)>
struct OpenSSLDeleter {
    void operator()(T* object) const noexcept { Free(object); }
};

using PKeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLDeleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSSLDeleter<X509, X509_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpenSSLDeleter<X509_STORE, X509_STORE_free>>;
using X509StoreCtxPtr =
    std::unique_ptr<X509_STORE_CTX, OpenSSLDeleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using X509ExtensionPtr =
    std::unique_ptr<X509_EXTENSION, OpenSSLDeleter<X509_EXTENSION, X509_EXTENSION_free>>;
using MDCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSSLDeleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BNPtr = std::unique_ptr<BIGNUM, OpenSSLDeleter<BIGNUM, BN_free>>;
using ASN1IntegerPtr =
    std::unique_ptr<ASN1_INTEGER, OpenSSLDeleter<ASN1_INTEGER, ASN1_INTEGER_free>>;

// Frees the whole chain, so BIOs pushed onto this one go with it. BIO_free returns int and would
// not match the deleter's void signature.
inline void freeBio(BIO* bio) {
    BIO_free_all(bio);
}
using BIOPtr = std::unique_ptr<BIO, OpenSSLDeleter<BIO, freeBio>>;

// Frees the certificates as well as the stack, so the stack must own a reference to each one.
inline void freeCertStack(STACK_OF(X509) * stack) {
    sk_X509_pop_free(stack, X509_free);
}
using X509StackPtr = std::unique_ptr<STACK_OF(X509), OpenSSLDeleter<STACK_OF(X509), freeCertStack>>;

}  // namespace hostos::signing
