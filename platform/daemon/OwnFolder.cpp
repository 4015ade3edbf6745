// The daemon's own folders, checked once and then used through their descriptors.
#include "OwnFolder.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace hostosd {

namespace ipc = hostos::ipc;

namespace {

// mkdir -p with mode 0700 for whatever is missing; the last component's checks come afterwards.
void makeFolders(const std::string& path) {
    // The search starts at 1 to skip the root slash: /a/b/c makes /a, then /a/b, and the last call
    // makes the whole path. Results are ignored, since existing folders fail with EEXIST and a
    // real failure shows when the caller opens the path.
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        ::mkdir(path.substr(0, at).c_str(), 0700);
    }
    ::mkdir(path.c_str(), 0700);
}

}  // namespace

// Works on the open descriptor, so what is checked is the very folder the object will hold; path
// serves only for the messages.
bool OwnFolder::acceptable(int fd, const std::string& path, std::string& why) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = path + " is not a folder";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        why = path + " belongs to uid " + std::to_string(st.st_uid) + ", not to this user (uid " +
              std::to_string(::geteuid()) + ")";
        return false;
    }
    // Write permission for group or others is refused, not repaired, as others may already have
    // put something there: 0775 & 022 is 020 and fails, 0755 & 022 is 0 and passes.
    if ((st.st_mode & 022) != 0) {
        char mode[8];
        // The mask drops the file type bits, leaving four octal digits such as 0775, which fit the
        // buffer with their terminator.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        why = path + " is writable by other users (mode " + mode +
              "): what lies in it cannot be trusted";
        return false;
    }
    // Reached only when nobody else can write: 0755 still has 055 set here and is tightened to
    // 0700, while 0700 is left alone.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        why = "cannot make " + path + " private: " + std::strerror(errno);
        return false;
    }
    return true;
}

std::optional<OwnFolder> OwnFolder::open(const std::string& path, std::string& why) {
    if (path.empty() || path.front() != '/') {
        why = "'" + path + "' is no absolute path";
        return std::nullopt;
    }
    // Trailing slashes are cut because with one the kernel would resolve a symbolic link in the
    // last component despite O_NOFOLLOW. The root "/" itself is kept.
    std::string clean = path;
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    ipc::UniqueFd fd(::open(clean.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd && errno == ENOENT) {
        // Only a missing path is created. The second open uses the same flags, so whatever stands
        // there by then, made here or by another process, passes the same checks.
        makeFolders(clean);
        fd.reset(::open(clean.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!fd) {
        // Linux reports a symbolic link opened with both O_DIRECTORY and O_NOFOLLOW as ENOTDIR, so
        // the two errors share one message.
        why = errno == ELOOP || errno == ENOTDIR
                  ? clean + " is a symbolic link or no folder"
                  : "cannot open " + clean + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (!acceptable(fd.get(), clean, why)) return std::nullopt;
    return OwnFolder(clean, std::move(fd));
}

std::optional<OwnFolder> OwnFolder::folder(std::string_view name, std::string& why) const {
    // A string_view need not end in a null byte, which the system calls require.
    const std::string n(name);
    const std::string full = pathOf(name);
    // Made relative to the held descriptor, so renaming or replacing the parent's path does not
    // redirect it. An existing entry is fine here, as the open and acceptable() below judge it.
    if (::mkdirat(fd_.get(), n.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot create " + full + ": " + std::strerror(errno);
        return std::nullopt;
    }
    ipc::UniqueFd fd(
        ::openat(fd_.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        why = errno == ELOOP || errno == ENOTDIR
                  ? full + " is a symbolic link or no folder"
                  : "cannot open " + full + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (!acceptable(fd.get(), full, why)) return std::nullopt;
    return OwnFolder(full, std::move(fd));
}

ipc::UniqueFd OwnFolder::openFile(std::string_view name, int flags, std::string& why,
                                  mode_t mode) const {
    const std::string n(name);
    const std::string full = pathOf(name);
    // O_NONBLOCK keeps the open from waiting on a FIFO placed under this name; the type check
    // below then refuses it. mode matters only when flags contain O_CREAT.
    ipc::UniqueFd fd(
        ::openat(fd_.get(), n.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
    if (!fd) {
        why = errno == ELOOP ? full + " is a symbolic link"
                             : "cannot open " + full + ": " + std::strerror(errno);
        return {};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = full + " is not a regular file";
        return {};
    }
    if (st.st_uid != ::geteuid()) {
        why = full + " belongs to uid " + std::to_string(st.st_uid) + ", not to this user";
        return {};
    }
    return fd;
}

std::optional<std::string> OwnFolder::readFile(std::string_view name, std::size_t maxBytes,
                                               std::string& why) const {
    // An empty why is how the caller tells a missing file from a failed read, so text left from an
    // earlier call must go.
    why.clear();
    // The link itself is tested, not its target: a dangling symbolic link counts as present and is
    // refused by openFile with a reason, instead of passing for a missing file.
    if (::faccessat(fd_.get(), std::string(name).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT) {
        return std::nullopt;
    }
    ipc::UniqueFd fd = openFile(name, O_RDONLY, why);
    if (!fd) return std::nullopt;
    std::string data;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = "cannot read " + pathOf(name) + ": " + std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0) return data;
        data.append(buffer, static_cast<std::size_t>(n));
        // Counted on the bytes actually read, so a file that grows meanwhile is bounded too. A
        // file of exactly maxBytes passes; data exceeds the limit by at most one buffer before the
        // refusal.
        if (data.size() > maxBytes) {
            why = pathOf(name) + " is larger than " + std::to_string(maxBytes) + " bytes";
            return std::nullopt;
        }
    }
}

ipc::UniqueFd OwnFolder::lock(std::string_view name, std::string& why) const {
    // A file left over from an earlier run is no obstacle: the flock counts, not the file's
    // existence, and the kernel drops it when the descriptor closes, also when the process dies.
    ipc::UniqueFd fd = openFile(name, O_RDWR | O_CREAT, why);
    if (!fd) return {};
    // LOCK_NB makes a second daemon fail at once instead of waiting for the first to end.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        why = "another hostosd uses " + path_ + " (it holds " + pathOf(name) + ")";
        return {};
    }
    return fd;
}

}  // namespace hostosd
