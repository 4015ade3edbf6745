// Where the trust anchors live, loading them, and adding a root to them.
#include "sec/TrustAnchors.h"

#include <openssl/pem.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "sec/Identity.h"

namespace hostos::signing {
namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> homeDirectory() {
    if (auto home = environment("HOME")) return home;
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir) {
        return std::string(found->pw_dir);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> trustAnchorsDirectory() {
    if (auto dir = environment("HOSTOS_TRUST_ANCHORS")) return dir;
    std::filesystem::path config;
    if (auto xdg = environment("XDG_CONFIG_HOME")) {
        config = *xdg;
    } else if (auto home = homeDirectory()) {
        config = std::filesystem::path(*home) / ".config";
    } else {
        return std::nullopt;
    }
    return (config / "hostos" / "trust-anchors").string();
}

X509StorePtr loadTrustAnchors(const std::string& dir) {
    X509StorePtr store(X509_STORE_new());
    if (!store) return store;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.path().extension() != ".pem" || !entry.is_regular_file(ec)) continue;
        BIOPtr bio(BIO_new_file(entry.path().c_str(), "r"));
        while (bio) {
            X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
            if (!cert) break;
            X509_STORE_add_cert(store.get(), cert.get());  // the store takes its own reference
        }
    }
    return store;
}

bool trustRoot(const std::string& rootDir, const std::string& anchorsDir, std::string* installed,
               std::string* error) {
    const std::string certPath = (std::filesystem::path(rootDir) / kCertificateFile).string();
    X509Ptr cert = certificateFromPEMFile(certPath);
    if (!cert || X509_check_ca(cert.get()) <= 0 || X509_self_signed(cert.get(), 1) != 1) {
        if (error) *error = certPath + ": not a self-signed root certificate";
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(anchorsDir, ec);
    if (ec) {
        if (error) *error = anchorsDir + ": " + ec.message();
        return false;
    }
    const std::string target =
        (std::filesystem::path(anchorsDir) / (certificateFingerprint(cert.get()) + ".pem"))
            .string();
    BIOPtr pem(BIO_new(BIO_s_mem()));
    if (!pem || PEM_write_bio_X509(pem.get(), cert.get()) != 1) {
        if (error) *error = "cannot encode the root certificate";
        return false;
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(pem.get(), &data);
    if (!replaceFile(target, std::string_view(data, static_cast<std::size_t>(size)), 0644, error)) {
        return false;
    }
    if (installed) *installed = target;
    return true;
}

}  // namespace hostos::signing
