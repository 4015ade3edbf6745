// Root and team identities: key generation, certificates, and their files.
#include "sec/Identity.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "hostos_internal/unique_fd.h"
#include "hostos_internal/write_all.h"

namespace hostos::signing {
namespace {

// Twenty years of 365 days, 630,720,000 seconds; leap days are not counted. The first factor is 64
// bits wide, so the whole product is computed in that width.
constexpr std::int64_t kRootLifetimeSeconds = std::int64_t{20} * 365 * 24 * 3600;

// Returns false so that functions giving bool can report and return in one statement. Unlike the
// reader of property lists, it overwrites an earlier message.
bool fail(std::string* error, std::string message) {
    if (error) *error = std::move(message);
    return false;
}

std::string joinPath(const std::string& dir, std::string_view file) {
    return (std::filesystem::path(dir) / file).string();
}

// Parents may exist already, but the folder itself must be new, so an existing identity is not
// written over. An error in making the parents is not looked at here, since mkdir then fails and
// its errno is reported.
bool makeIdentityFolder(const std::string& dir, std::string* error) {
    std::error_code ec;
    const auto parent = std::filesystem::path(dir).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (::mkdir(dir.c_str(), 0700) != 0) {
        return fail(error,
                    dir + ": " + (errno == EEXIST ? "already exists" : std::strerror(errno)));
    }
    return true;
}

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context names the issuer and subject certificates, from which values such as "hash" and
    // "keyid:always" are worked out. The certificate's public key must therefore be set before
    // this is called.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    // X509_add_ext stores a copy, so the pointer above still frees its own extension; -1 appends
    // it after those already there.
    return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

bool setRandomSerial(X509* cert) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
    // With the top bit clear, the serial fits in 16 bytes of DER. A first byte of 0xff becomes
    // 0x7f; left as it was, the encoding would need an extra zero byte in front to stay positive.
    bytes[0] &= 0x7f;
    BNPtr number(BN_bin2bn(bytes, sizeof bytes, nullptr));
    if (!number) return false;
    ASN1IntegerPtr serial(BN_to_ASN1_INTEGER(number.get(), nullptr));
    return serial && X509_set_serialNumber(cert, serial.get()) == 1;
}

bool addName(X509_NAME* name, const char* field, const std::string& value) {
    // The first -1 lets OpenSSL measure the C string, so a value counts only up to its first zero
    // byte. The second appends the entry, and 0 gives it a relative name of its own.
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                      0) == 1;
}

// A certificate for `key` with the given subject, valid from now + notBefore for `lifetime`.
X509Ptr newCertificate(EVP_PKEY* key, X509_NAME* subject, std::int64_t notBefore,
                       std::int64_t lifetime) {
    // Version 2 is how X.509 encodes v3, which the extensions need. Both times are offsets from
    // now: for a root, -300 gives a start five minutes ago and an end 630,719,700 seconds ahead.
    // The caller still has to set the issuer, add the extensions and sign last, since the
    // signature covers all of them.
    X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), 2) != 1 || !setRandomSerial(cert.get()) ||
        X509_set_subject_name(cert.get(), subject) != 1 || X509_set_pubkey(cert.get(), key) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(notBefore)) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(notBefore + lifetime))) {
        return nullptr;
    }
    return cert;
}

std::string bioContents(BIO* bio) {
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which is not zero-terminated and goes away with
    // the BIO. The text is therefore copied by its length.
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

bool writeIdentity(const std::string& dir, EVP_PKEY* key, X509* cert, std::string* error) {
    BIOPtr keyBio(BIO_new(BIO_s_mem()));
    BIOPtr certBio(BIO_new(BIO_s_mem()));
    // Both parts are encoded before either file is written, so an encoding failure leaves no file
    // behind. The key is written without a passphrase, and the 0600 mode is what keeps it to its
    // owner.
    if (!keyBio || !certBio ||
        PEM_write_bio_PrivateKey(keyBio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_X509(certBio.get(), cert) != 1) {
        return fail(error, "cannot encode the identity");
    }
    return writeNewFile(joinPath(dir, kKeyFile), bioContents(keyBio.get()), 0600, error) &&
           writeNewFile(joinPath(dir, kCertificateFile), bioContents(certBio.get()), 0644, error);
}

std::optional<std::string> readSmallFile(int fd) {
    std::string data;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return data;
        data.append(buffer, static_cast<std::size_t>(n));
        // Up to 1 MiB is accepted and anything longer gives none. The limit is tested after each
        // block, so at most 4096 bytes more are held, and the size fits the int that
        // BIO_new_mem_buf takes.
        if (data.size() > (1u << 20)) return std::nullopt;
    }
}

}  // namespace

// The ranges are spelled out so that the locale has no say in what is a letter. Spaces,
// punctuation and zero bytes are all refused.
bool validTeamIdentifier(std::string_view team) {
    if (team.empty() || team.size() > 64) return false;
    for (char c : team) {
        const bool alnum =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return true;
}

std::string randomTeamIdentifier() {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string team;
    while (team.size() < 10) {
        unsigned char byte = 0;
        if (RAND_bytes(&byte, 1) != 1) continue;
        if (byte >= 252) continue;  // 252 = 7 * 36: keeps the letters uniform
        // Byte 251 gives 251 % 36 = 35, the final '9'. Bytes 252 to 255 would give 0 to 3 and make
        // A to D more frequent than the rest, which is why they are drawn again.
        team.push_back(kAlphabet[byte % kAlphabet.size()]);
    }
    return team;
}

// Makes a self-signed CA certificate: subject and issuer are the same name, and the key that signs
// is the one certified. Nothing touches the disk until the certificate is signed, so a failure
// before that leaves no folder.
bool createRoot(const std::string& dir, const std::string& name, std::string* error) {
    if (name.empty()) return fail(error, "a root needs a name");
    PKeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return fail(error, "cannot generate a key");
    X509_NAME* subject = X509_NAME_new();
    std::unique_ptr<X509_NAME, OpenSSLDeleter<X509_NAME, X509_NAME_free>> subjectOwner(subject);
    if (!subject || !addName(subject, "CN", name)) return fail(error, "bad root name");
    // The start lies five minutes back, so a machine whose clock is a little behind does not find
    // the root not yet valid.
    X509Ptr cert = newCertificate(key.get(), subject, -300, kRootLifetimeSeconds);
    // The subject key identifier must be added before the authority one. This certificate is its
    // own issuer, and "keyid:always" copies the identifier from the issuer's extension, failing if
    // there is none.
    if (!cert || X509_set_issuer_name(cert.get(), subject) != 1 ||
        !addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        !addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash") ||
        !addExtension(cert.get(), cert.get(), NID_authority_key_identifier, "keyid:always") ||
        X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
        return fail(error, "cannot make the root certificate");
    }
    return makeIdentityFolder(dir, error) && writeIdentity(dir, key.get(), cert.get(), error);
}

// Makes a new key and a certificate for it that the root in rootDir signs. As with a root, the
// folder is made only once the certificate is complete, and it must not exist yet.
bool createTeam(const std::string& rootDir, const std::string& team, const std::string& dir,
                std::string* error, const TeamCertificateOptions& options) {
    if (!validTeamIdentifier(team)) {
        return fail(error, "a team identifier is 1 to 64 ASCII letters and digits");
    }
    // Loaded with team false, because a root made by createRoot has no organizational unit and
    // would fail the team check.
    auto root = loadIdentity(rootDir, false, error);
    if (!root) return false;
    PKeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return fail(error, "cannot generate a key");
    std::unique_ptr<X509_NAME, OpenSSLDeleter<X509_NAME, X509_NAME_free>> subject(X509_NAME_new());
    // The OU entry carries the identifier that teamIdentifierOfCertificate reads back; the common
    // name is not used for that.
    if (!subject || !addName(subject.get(), "CN", "Team " + team) ||
        !addName(subject.get(), "OU", team)) {
        return fail(error, "bad team name");
    }
    X509Ptr cert = newCertificate(key.get(), subject.get(), options.notBeforeOffsetSeconds,
                                  options.lifetimeSeconds);
    // With codeSigningUsage off, both usages are swapped together, giving a well-formed
    // certificate that is not meant for signing code.
    const char* keyUsage =
        options.codeSigningUsage ? "critical,digitalSignature" : "critical,keyEncipherment";
    const char* extendedUsage = options.codeSigningUsage ? "codeSigning" : "serverAuth";
    // The issuer name and the signature come from the root, while the public key inside is the
    // team's. The root is also passed as issuer to each extension, so that the authority key
    // identifier points at the root's key.
    if (!cert ||
        X509_set_issuer_name(cert.get(), X509_get_subject_name(root->certificate.get())) != 1 ||
        !addExtension(cert.get(), root->certificate.get(), NID_basic_constraints,
                      "critical,CA:FALSE") ||
        !addExtension(cert.get(), root->certificate.get(), NID_key_usage, keyUsage) ||
        !addExtension(cert.get(), root->certificate.get(), NID_ext_key_usage, extendedUsage) ||
        !addExtension(cert.get(), root->certificate.get(), NID_subject_key_identifier, "hash") ||
        !addExtension(cert.get(), root->certificate.get(), NID_authority_key_identifier,
                      "keyid:always") ||
        X509_sign(cert.get(), root->key.get(), EVP_sha256()) == 0) {
        return fail(error, "cannot make the team certificate");
    }
    return makeIdentityFolder(dir, error) && writeIdentity(dir, key.get(), cert.get(), error);
}

// Reads the key, then the certificate, and gives an identity only if the two belong together. With
// team set, the certificate must also name a valid team; otherwise teamIdentifier is left unset.
std::optional<Identity> loadIdentity(const std::string& dir, bool team, std::string* error) {
    const std::string keyPath = joinPath(dir, kKeyFile);
    // O_NOFOLLOW refuses a symbolic link as the last part of the path. The checks below use fstat
    // on this descriptor, so they hold for the very file that is read, even if the path is
    // replaced meanwhile.
    UniqueFD keyFd(::open(keyPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (!keyFd || ::fstat(keyFd.get(), &st) != 0) {
        fail(error, keyPath + ": " + std::strerror(errno));
        return std::nullopt;
    }
    // Any bit for group or others is refused: 0640 & 077 leaves 040, while 0600 and 0400 leave 0.
    // The owner must be the effective user of the process.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        fail(error, keyPath + ": must be a file of its owner, readable by nobody else (mode 0600)");
        return std::nullopt;
    }
    const auto keyText = readSmallFile(keyFd.get());
    // The BIO reads straight from keyText without copying, so keyText has to outlive it. If
    // reading failed, the BIO is null and the outcome is the same as for a malformed key.
    BIOPtr keyBio(keyText ? BIO_new_mem_buf(keyText->data(), static_cast<int>(keyText->size()))
                          : nullptr);
    Identity identity;
    identity.key.reset(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr)
                              : nullptr);
    if (!identity.key) {
        fail(error, keyPath + ": not a private key");
        return std::nullopt;
    }
    const std::string certPath = joinPath(dir, kCertificateFile);
    identity.certificate = certificateFromPEMFile(certPath);
    // The last check compares the certificate's public key with the private key, which catches
    // files of two different identities in one folder.
    if (!identity.certificate ||
        X509_check_private_key(identity.certificate.get(), identity.key.get()) != 1) {
        fail(error, certPath + ": missing, malformed, or not the key's certificate");
        return std::nullopt;
    }
    if (team) {
        auto teamIdentifier = teamIdentifierOfCertificate(identity.certificate.get());
        if (!teamIdentifier) {
            fail(error, certPath + ": names no team identifier");
            return std::nullopt;
        }
        identity.teamIdentifier = std::move(*teamIdentifier);
    }
    return identity;
}

// The identifier is the subject's single organizational unit. None is given for a null
// certificate, for no such entry, or for an entry that is not a valid team identifier.
std::optional<std::string> teamIdentifierOfCertificate(X509* certificate) {
    X509_NAME* subject = certificate ? X509_get_subject_name(certificate) : nullptr;
    if (!subject) return std::nullopt;
    const int index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
    // The second search starts after the first hit, so a find means two units. Such a subject is
    // refused, since it would be unclear which one names the team.
    if (index < 0 || X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, index) >= 0) {
        return std::nullopt;
    }
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    if (!data) return std::nullopt;
    // The bytes are taken as stored, by length and without converting the string type. A two-byte
    // encoding of ASCII letters contains zero bytes and so fails validTeamIdentifier.
    std::string team(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     static_cast<std::size_t>(ASN1_STRING_length(data)));
    if (!validTeamIdentifier(team)) return std::nullopt;
    return team;
}

X509Ptr certificateFromDER(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 moves p past what it decoded. If p is not at the end, bytes follow the certificate
    // or it did not decode, and both give null.
    if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
    return cert;
}

std::string certificateToDER(X509* certificate) {
    unsigned char* data = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, so it is freed with OPENSSL_free
    // once copied. An empty string means the encoding failed.
    const int size = i2d_X509(certificate, &data);
    if (size <= 0) return {};
    std::string der(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    OPENSSL_free(data);
    return der;
}

X509Ptr certificateFromPEMFile(const std::string& path) {
    BIOPtr bio(BIO_new_file(path.c_str(), "r"));
    // Reads the first certificate in the file and ignores any after it. A file that cannot be
    // opened and one without a certificate both give null.
    return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

std::string certificateFingerprint(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &size) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        // The high half of each byte comes first, so 0xa5 becomes "a5". SHA-256 gives 32 bytes,
        // hence 64 lower-case digits; an empty string means the digest failed.
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0xf]);
    }
    return hex;
}

bool writeNewFile(const std::string& path, std::string_view data, unsigned mode,
                  std::string* error) {
    // O_EXCL makes an existing file an error instead of overwriting it. The fchmod after it is
    // needed because open applies the umask: 0644 under a umask of 077 would come out as 0600.
    UniqueFD fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd || ::fchmod(fd.get(), mode) != 0 || !writeAll(fd.get(), data)) {
        return fail(error, path + ": " + std::strerror(errno));
    }
    return true;
}

bool replaceFile(const std::string& path, std::string_view data, unsigned mode,
                 std::string* error) {
    // The temporary file lies beside the target, so the rename stays within one directory and
    // replaces the target in one step. Readers see either the old contents or the whole new ones.
    // mkostemp writes the chosen name into this string, which the rename and unlink below rely on.
    std::string temporary = path + ".tmp-XXXXXX";
    UniqueFD fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) return fail(error, path + ": " + std::strerror(errno));
    // The order matters: the mode is set before any data is written, and fsync comes before the
    // rename so that the name does not come to point at data that has not reached the disk.
    if (::fchmod(fd.get(), mode) != 0 || !writeAll(fd.get(), data) || ::fsync(fd.get()) != 0 ||
        ::rename(temporary.c_str(), path.c_str()) != 0) {
        // unlink may change errno, so the cause of the failure is kept first.
        const int saved = errno;
        ::unlink(temporary.c_str());
        return fail(error, path + ": " + std::strerror(saved));
    }
    return true;
}

}  // namespace hostos::signing
