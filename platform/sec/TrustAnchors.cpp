// Where the trust anchors live, loading them, and adding a root to them.
#include "sec/TrustAnchors.h"

#include <openssl/pem.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <tuple>
#include <vector>

#include "sec/FileMemory.h"
#include "sec/Identity.h"

namespace hostos::signing {
namespace {

// Chooses the anchor folders from the environment or the home folder, reads their PEM certificates
// into an X509_STORE, and keeps the last store for reuse. Counting and loading share addAnchors,
// so they apply the same file rules. currentTrustAnchors holds the only shared state, a store and
// the Snapshot it was read under, guarded by a mutex. trustRoot only writes a file; the next
// snapshot differs because of it, and that brings about the reload.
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
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. An
    // entry too large for the buffer is an error and gives no home folder.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir) {
        return std::string(found->pw_dir);
    }
    return std::nullopt;
}

// Root's, or this user's, and writable by nobody else.
bool ownedSafely(const std::filesystem::path& path) {
    struct stat st {};
    // lstat judges a symbolic link itself, not its target. Linux reports links as mode 0777, so a
    // link fails the write test. A folder of mode 0755 passes; 0775 does not.
    if (::lstat(path.c_str(), &st) != 0) return false;
    return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Adds every certificate of every *.pem file in dir; with `guarded`, only the folder's and the
// files' that pass ownedSafely. Returns how many were read.
std::size_t addAnchors(X509_STORE* store, const std::string& dir, bool guarded) {
    std::size_t count = 0;
    std::error_code ec;
    if (guarded && !ownedSafely(dir)) return 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        // is_regular_file follows links, so a link to a file is accepted here; the guarded test
        // below turns it away.
        if (entry.path().extension() != ".pem" || !entry.is_regular_file(ec)) continue;
        if (guarded && (entry.is_symlink(ec) || !ownedSafely(entry.path()))) continue;
        BIOPtr bio(BIO_new_file(entry.path().c_str(), "r"));
        // One file may hold several certificates. Reading stops at the end or at the first block
        // that does not parse, and what was read before it stays.
        while (bio) {
            X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
            if (!cert) break;
            if (store) X509_STORE_add_cert(store, cert.get());  // the store takes its own reference
            ++count;
        }
    }
    return count;
}

// What a folder or file looked like: identity, type and mode, owner, size, modification and change
// times; all zero when it is missing.
using Stamp = std::tuple<dev_t, ino_t, mode_t, uid_t, off_t, time_t, long, time_t, long>;

Stamp stampOf(int (*statFunction)(const char*, struct stat*), const std::filesystem::path& path) {
    struct stat st {};
    // A missing path compares equal to itself and unequal to an existing one, so creation and
    // removal both show.
    if (statFunction(path.c_str(), &st) != 0) return {};
    return {st.st_dev,         st.st_ino,          st.st_mode,        st.st_uid,         st.st_size,
            st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// Everything addAnchors reads from the folders: each folder and each *.pem entry in them, as
// lstat and stat see it, in a stable order.
struct Snapshot {
    // Path, lstat stamp, stat stamp. Pointing a link elsewhere changes the first stamp; editing
    // the file it leads to changes the second.
    std::vector<std::tuple<std::string, Stamp, Stamp>> seen;
    bool operator==(const Snapshot&) const = default;

    // Nothing in it changed within the coarse clock's current tick.
    bool settled() const {
        const auto older = [](const Stamp& stamp) {
            // Elements 7 and 8 are the change time, which, unlike the modification time, programs
            // cannot set at will. A file changed in the current tick could change again and keep
            // the same stamp.
            return changedBeforeThisTick(timespec{std::get<7>(stamp), std::get<8>(stamp)});
        };
        for (const auto& [path, link, target] : seen) {
            if (!older(link) || !older(target)) return false;
        }
        return true;
    }
};

Snapshot snapshotOf(const std::vector<std::string>& dirs) {
    Snapshot snapshot;
    for (const auto& dir : dirs) {
        std::vector<std::filesystem::path> entries;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            if (entry.path().extension() == ".pem") entries.push_back(entry.path());
        }
        // Directory order is unspecified, so without sorting two looks at the same folder could
        // differ. The folder goes in front, even when missing, so that its creation is noticed.
        std::sort(entries.begin(), entries.end());
        entries.insert(entries.begin(), dir);
        for (const auto& path : entries) {
            snapshot.seen.emplace_back(path.string(), stampOf(::lstat, path),
                                       stampOf(::stat, path));
        }
    }
    return snapshot;
}

}  // namespace

std::string systemTrustAnchorsDirectory() {
    if (auto dir = environment("HOSTOS_SYSTEM_TRUST_ANCHORS")) return *dir;
    return HOSTOS_SYSTEM_TRUST_ANCHORS_DIR;  // from the build: the installation's data folder
}

std::vector<std::string> trustAnchorDirectories() {
    if (auto dir = environment("HOSTOS_TRUST_ANCHORS")) return {*dir};
    std::vector<std::string> dirs;
    if (auto user = trustAnchorsDirectory()) dirs.push_back(*user);
    dirs.push_back(systemTrustAnchorsDirectory());
    return dirs;
}

std::size_t countTrustAnchors(const std::vector<std::string>& dirs) {
    const std::string system = systemTrustAnchorsDirectory();
    std::size_t count = 0;
    // Only a folder whose path text equals the system folder's gets the ownership rule.
    for (const auto& dir : dirs) count += addAnchors(nullptr, dir, dir == system);
    return count;
}

X509StorePtr loadTrustAnchors(const std::vector<std::string>& dirs) {
    X509StorePtr store(X509_STORE_new());
    if (!store) return store;
    const std::string system = systemTrustAnchorsDirectory();
    for (const auto& dir : dirs) addAnchors(store.get(), dir, dir == system);
    return store;
}

X509StorePtr currentTrustAnchors() {
    static std::mutex mutex;
    static Snapshot remembered;
    static X509StorePtr store;

    const std::vector<std::string> dirs = trustAnchorDirectories();
    const Snapshot before = snapshotOf(dirs);
    {
        std::lock_guard lock(mutex);
        // The extra reference is for the caller: the static handle keeps its own, and each handle
        // frees one.
        if (store && before == remembered && X509_STORE_up_ref(store.get()) == 1) {
            return X509StorePtr(store.get());
        }
    }
    // Must be asked before loading: once the stamps are older than the current tick, a later
    // change gets a new stamp and the second look sees it.
    const bool rememberable = before.settled();
    X509StorePtr loaded = loadTrustAnchors(dirs);
    // A change while the anchors were read shows in a second look.
    if (!loaded || !rememberable || snapshotOf(dirs) != before ||
        X509_STORE_up_ref(loaded.get()) != 1) {
        return loaded;
    }
    std::lock_guard lock(mutex);
    remembered = before;
    // Takes over the second reference; the previous store lives on while callers hold it. Snapshot
    // and store change under one lock, so they always belong together.
    store.reset(loaded.get());
    return loaded;
}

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
    // The ownership rule is not applied here, whichever folder is named.
    if (store) addAnchors(store.get(), dir, false);
    return store;
}

bool trustRoot(const std::string& rootDir, const std::string& anchorsDir, std::string* installed,
               std::string* error) {
    const std::string certPath = (std::filesystem::path(rootDir) / kCertificateFile).string();
    X509Ptr cert = certificateFromPEMFile(certPath);
    // With 1 as its second argument X509_self_signed also verifies the signature, not just
    // matching names. It can return a negative error, hence the comparison with 1.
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
    // The name comes from the certificate's content, so installing the same root again replaces
    // one file instead of adding another.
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
    // data points into the memory BIO, so pem must stay alive until the write is done. Mode 0644
    // gives no write access to group or others, as ownedSafely demands.
    if (!replaceFile(target, std::string_view(data, static_cast<std::size_t>(size)), 0644, error)) {
        return false;
    }
    if (installed) *installed = target;
    return true;
}

}  // namespace hostos::signing
