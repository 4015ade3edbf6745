// Test support for code signing: folders, identities and prepared executables.
#include "SigningWorld.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "hostos_internal/unique_fd.h"
#include "sec/CodeSigner.h"
#include "sec/FileMemory.h"
#include "sec/Identity.h"
#include "sec/SignatureFormat.h"
#include "sec/TrustAnchors.h"

namespace signingtest {

namespace fs = std::filesystem;

// Builds what the signing tests share: temporary folders, one set of roots and team identities,
// and helpers that copy, sign, damage and measure executables. The set is made in order, roots
// before the teams they issue, and ends by trusting one root and pointing the environment at its
// anchor folder; a test that relies on those anchors must therefore touch the set before it checks
// a signature. The helpers take paths and open the file anew at each call. Holding the coarse
// clock goes through one static variable, so holders must not overlap.
TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "hostos-sec-XXXXXX").string();
    // mkdtemp replaces the six X in place, so the buffer must be writable and path_ is taken only
    // after the call.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

// The error-code form does not throw on a failed removal; an exception leaving a destructor would
// end the program.
TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// As in any std::filesystem join, an absolute name replaces the folder instead of being added to
// it.
std::string TempDir::operator/(std::string_view name) const {
    return (fs::path(path_) / name).string();
}

namespace {
// The error comes by reference, so its text is read after the call that fills it, although both
// stand in the same argument list.
void check(bool ok, const std::string& what, const std::string& error) {
    if (!ok) throw std::runtime_error(what + ": " + error);
}
}  // namespace

SigningWorld& SigningWorld::get() {
    // Built once, at the first call, even when threads race for it. If the constructor throws, the
    // next call tries again.
    static SigningWorld world;
    return world;
}

// dir_ is declared before anchors_ in the class and so already exists when the anchor path is
// formed from it.
SigningWorld::SigningWorld() : anchors_(dir_ / "anchors") {
    namespace signing = hostos::signing;
    std::string error;
    check(signing::createRoot(trustedRoot(), "Trusted Root", &error), "trusted root", error);
    check(signing::createRoot(strangerRoot(), "Stranger Root", &error), "stranger root", error);
    for (auto name : {kOwnTeam, kOtherTeam}) {
        check(signing::createTeam(trustedRoot(), std::string(name), team(name), &error),
              std::string(name), error);
    }
    signing::TeamCertificateOptions expired;
    // Valid from 48 hours ago for 24 hours, so the certificate ended a full day before it was
    // made.
    expired.notBeforeOffsetSeconds = -2 * 24 * 3600;
    expired.lifetimeSeconds = 24 * 3600;
    check(signing::createTeam(trustedRoot(), std::string(kExpiredTeam), team(kExpiredTeam), &error,
                              expired),
          "expired team", error);
    signing::TeamCertificateOptions wrongUse;
    wrongUse.codeSigningUsage = false;
    check(signing::createTeam(trustedRoot(), std::string(kNoCodeSigningTeam),
                              team(kNoCodeSigningTeam), &error, wrongUse),
          "wrong-use team", error);
    // Claims the same team identifier as the own team but comes from the root that is not trusted,
    // so comparing names alone cannot tell the two apart.
    check(signing::createTeam(strangerRoot(), std::string(kOwnTeam), strangerTeam(), &error),
          "stranger team", error);
    check(signing::trustRoot(trustedRoot(), anchors_, nullptr, &error), "trust", error);
    ::setenv("HOSTOS_TRUST_ANCHORS", anchors_.c_str(), 1);
}

std::string SigningWorld::team(std::string_view name) const {
    return dir_ / ("team-" + std::string(name));
}
std::string SigningWorld::strangerTeam() const {
    return dir_ / "stranger-team";
}
std::string SigningWorld::trustedRoot() const {
    return dir_ / "trusted-root";
}
std::string SigningWorld::strangerRoot() const {
    return dir_ / "stranger-root";
}

void copyFile(const std::string& from, const std::string& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
}

// A failed ASSERT marks the test as failed but returns only from this helper; the calling test
// goes on.
void signWith(const std::string& path, const std::string& identityDir, std::string_view identifier,
              std::string_view entitlementsJSON, bool hardened) {
    namespace signing = hostos::signing;
    std::string error;
    std::optional<signing::Identity> identity;
    if (!identityDir.empty()) {
        identity = signing::loadIdentity(identityDir, true, &error);
        ASSERT_TRUE(identity) << error;
    }
    signing::SigningRequest request;
    request.identifier = std::string(identifier);
    // The request keeps a plain pointer into the local optional, which must live until signFile
    // returns. Null asks for an ad-hoc signature.
    request.identity = identity ? &*identity : nullptr;
    request.entitlements = std::string(entitlementsJSON);
    request.hardened = hardened;
    ASSERT_TRUE(signing::signFile(path, request, &error)) << error;
}

void changeByte(const std::string& path, std::int64_t offset, int delta) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    // In a file of 5000 bytes, offset -1 means position 4999.
    const auto position = offset >= 0 ? offset : static_cast<std::int64_t>(fileSize(path)) + offset;
    file.seekg(position);
    char c = 0;
    file.get(c);
    // A file stream has one position for reading and writing, and get moved it on by one; without
    // this seek the new value would land on the following byte.
    file.seekp(position);
    file.put(static_cast<char>(c + delta));
    ASSERT_TRUE(file.good()) << path;
}

void appendBytes(const std::string& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::app | std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// An unsigned file has a signature size of 0 and keeps its length.
void stripSignature(const std::string& path) {
    fs::resize_file(path, fileSize(path) - signatureSize(path));
}

// The anchors are shared, so what is added here stays trusted for later tests of the same program,
// and a file of the same name is replaced.
void trustAnchorsOf(const std::string& fromDir) {
    for (const auto& entry : fs::directory_iterator(fromDir)) {
        if (entry.path().extension() != ".pem") continue;
        fs::copy_file(entry.path(),
                      fs::path(SigningWorld::get().anchors()) / entry.path().filename(),
                      fs::copy_options::overwrite_existing);
    }
}

// The change time is read once, so the file must not change again during the wait.
void letSettle(const std::string& path) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    while (!hostos::signing::changedBeforeThisTick(st.st_ctim)) std::this_thread::yield();
}

namespace {
// The replacement clock captures nothing and reads its time from here, which is why it is set
// before the clock is installed.
timespec heldTick{};
}  // namespace

HeldTick::HeldTick(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    heldTick = st.st_ctim;
    hostos::signing::setCoarseClockForTesting([](timespec* now) { *now = heldTick; });
}

HeldTick::~HeldTick() {
    hostos::signing::setCoarseClockForTesting(nullptr);
}

std::uint64_t fileSize(const std::string& path) {
    return fs::file_size(path);
}

std::uint64_t signatureSize(const std::string& path) {
    hostos::UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const auto file = hostos::signing::readSignature(fd.get());
    // With 5000 bytes in the file and a codeLength of 4200 the answer is 800. States other than
    // Signed give 0, so a damaged signature looks like none here.
    return file.state == hostos::signing::SignatureState::Signed ? fileSize(path) - file.codeLength
                                                                 : 0;
}

}  // namespace signingtest
