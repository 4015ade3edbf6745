// Installed copies of system extensions and the approved teams, on disk.
#include "ExtensionStore.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "hostos/ns.h"
#include "hostos_internal/write_all.h"
#include "hostos_sysext/Wire.h"
#include "ns/BundleFile.h"

namespace hostosd::sysext {

namespace fs = std::filesystem;
namespace ipc = hostos::ipc;

namespace {

constexpr std::size_t kMaxTeamFileBytes = 256;
constexpr std::size_t kMaxApprovedTeamsBytes = 1 << 16;
// The bundle's own folder is depth 0, so folders down to depth 32 are copied and one at depth 33
// is refused.
constexpr int kMaxBundleDepth = 32;

// A missing key and a value that is not a string both give an empty string; readBundle looks at
// the entry itself where the difference matters.
std::string stringEntry(const cf::Dictionary& info, std::string_view key) {
    const auto value = info.entries.find(key);
    if (value == info.entries.end()) return {};
    if (const auto* text = std::get_if<std::string>(&value->second)) return *text;
    return {};
}

// One budget is passed by reference through the whole recursion, so the limits hold for the bundle
// as a whole and not for each folder.
struct CopyBudget {
    std::size_t entries = 0;
    std::uint64_t bytes = 0;
};

// Copies the contents of one open folder into another and calls itself for subfolders. Entries are
// opened relative to the two descriptors with O_NOFOLLOW, so replacing a folder by a link during
// the copy does not redirect it. `shown` serves messages only. On failure the partial copy stays,
// and copyBundle removes it.
bool copyFolder(int from, int to, const std::string& shown, int depth, CopyBudget& budget,
                std::string& why) {
    if (depth > kMaxBundleDepth) {
        why = shown + " lies deeper than " + std::to_string(kMaxBundleDepth) + " folders";
        return false;
    }
    // closedir also closes the descriptor given to fdopendir. Listing through a duplicate leaves
    // `from` open for the fstatat and openat calls below and for the caller that owns it.
    const int listing = ::fcntl(from, F_DUPFD_CLOEXEC, 3);
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (dir == nullptr) {
        if (listing >= 0) ::close(listing);
        why = "cannot list " + shown + ": " + std::strerror(errno);
        return false;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = shown + "/" + name;
        // Folders count as entries as well as files, so a tree of empty folders is bounded too.
        if (++budget.entries > kMaxBundleEntries) {
            why = shown + " holds more than " + std::to_string(kMaxBundleEntries) + " entries";
            return false;
        }
        struct stat st {};
        // Looks at the entry itself and not at what a link points to, which the symbolic link test
        // below relies on.
        if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            why = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            ipc::UniqueFd sub(
                ::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // The new folder is 0700 while it is filled, so the daemon can write into it even if
            // the source folder is read-only. The source's mode, limited to 0755, is applied after
            // its contents are copied.
            if (!sub || ::mkdirat(to, name.c_str(), 0700) != 0) {
                why = "cannot copy " + path + ": " + std::strerror(errno);
                return false;
            }
            ipc::UniqueFd target(
                ::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!target || !copyFolder(sub.get(), target.get(), path, depth + 1, budget, why)) {
                // When the nested copy failed, it has already set a more exact reason, which must
                // not be overwritten.
                if (!target) why = "cannot copy " + path + ": " + std::strerror(errno);
                return false;
            }
            ::fchmod(target.get(), st.st_mode & 0755);
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            why = path + " is a symbolic link: an extension bundle holds its files themselves";
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            why = path + " is no regular file or folder";
            return false;
        }
        // The entry may have changed since fstatat. O_NONBLOCK keeps the open from hanging on a
        // FIFO put in its place, and the type and size are taken again from the open descriptor.
        ipc::UniqueFd in(::openat(from, name.c_str(),
                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        struct stat opened {};
        if (!in || ::fstat(in.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
            why = path + " is no regular file";
            return false;
        }
        // Both limits are tested before the target file is created. The shift by 20 in the message
        // turns bytes into MiB: 1048576 >> 20 is 1.
        const auto size = static_cast<std::uint64_t>(opened.st_size);
        if (size > kMaxExecutableBytes || budget.bytes + size > kMaxBundleBytes) {
            why = path + " makes the bundle larger than the store takes (" +
                  std::to_string(kMaxExecutableBytes >> 20) + " MiB a file, " +
                  std::to_string(kMaxBundleBytes >> 20) + " MiB in all)";
            return false;
        }
        // O_EXCL requires that the name is new in the target. The mask drops setuid, setgid,
        // sticky and write access for group and others: 04777 becomes 0755, 0666 becomes 0644. The
        // umask may take away more at creation, so fchmod sets the mode again after the copy.
        ipc::UniqueFd out(::openat(to, name.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                   opened.st_mode & 0755));
        if (!out) {
            why = "cannot copy " + path + ": " + std::strerror(errno);
            return false;
        }
        // At most the size seen at the start is copied: a file that grows meanwhile is cut there.
        std::uint64_t left = size;
        char buffer[65536];
        while (left > 0) {
            const ssize_t n =
                ::read(in.get(), buffer, std::min<std::uint64_t>(left, sizeof buffer));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || !hostos::writeAll(out.get(),
                                           std::string_view(buffer, static_cast<std::size_t>(n)))) {
                why = "cannot copy " + path + ": " + std::strerror(errno);
                return false;
            }
            // The file became shorter than its size at the start; what was read so far is kept.
            if (n == 0) break;
            left -= static_cast<std::uint64_t>(n);
        }
        // Counts the bytes really copied: a file of 1000 bytes that ended with 200 left adds 800.
        budget.bytes += size - left;
        ::fchmod(out.get(), opened.st_mode & 0755);
    }
    return true;
}

}  // namespace

// Collects what can be read and returns it even when something is wrong. `problem` keeps the first
// fault found, as the executable checks fill it only while it is empty, and `executable` is set
// only when the file passed them.
BundleFacts readBundle(const std::string& bundlePath) {
    BundleFacts facts;
    const auto text = ns::detail::readBundleFile(bundlePath, "Contents/Info.plist",
                                                 ns::detail::kMaxInfoPlistBytes, &facts.problem);
    // An unreadable or malformed property list becomes an empty dictionary, so the code below runs
    // without special cases and finds empty strings.
    const cf::Dictionary info =
        text ? ns::propertyListFromXML(*text).value_or(cf::Dictionary{}) : cf::Dictionary{};
    // Unreadable text has had its reason set by readBundleFile, so this covers text that was read
    // but yielded no entries. A well-formed but empty dictionary is reported the same way.
    if (text && info.entries.empty())
        facts.problem = bundlePath + "/Contents/Info.plist is malformed";
    const std::string identifier = stringEntry(info, "CFBundleIdentifier");
    // facts.identifier is set only when the key holds a string, while properties.bundleIdentifier
    // is an empty string when it does not.
    if (const auto found = info.entries.find(std::string_view("CFBundleIdentifier"));
        found != info.entries.end() && std::holds_alternative<std::string>(found->second)) {
        facts.identifier = identifier;
    }
    facts.properties.bundleIdentifier = identifier;
    facts.properties.bundleVersion = stringEntry(info, "CFBundleVersion");
    facts.properties.bundleShortVersion = stringEntry(info, "CFBundleShortVersionString");
    facts.properties.path = bundlePath;
    // The executable's name stays inside Contents/MacOS, and it must be a file of its own there
    // (not a link that could lead anywhere), of a size the store takes.
    const std::string name = stringEntry(info, "CFBundleExecutable");
    if (hostos::sysext_wire::isWellFormedIdentifier(name)) {
        const std::string path =
            ns::stringByAppendingPathComponent(bundlePath, "Contents/MacOS/" + name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            if (facts.problem.empty()) facts.problem = path + " is no regular file";
        } else if (static_cast<std::uint64_t>(st.st_size) > kMaxExecutableBytes) {
            if (facts.problem.empty()) {
                facts.problem =
                    path + " is larger than " + std::to_string(kMaxExecutableBytes >> 20) + " MiB";
            }
        } else {
            facts.executable = path;
        }
    }
    return facts;
}

// Copies the bundle at `source` to `name` inside `into`, replacing whatever had that name. On
// failure the partial copy is removed, so the name is not left holding half a bundle.
bool copyBundle(const std::string& source, const OwnFolder& into, const std::string& name,
                std::string& why) {
    ipc::UniqueFd from(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!from) {
        // With these flags a symbolic link or a plain file fails with ELOOP or ENOTDIR, whose
        // system texts would not tell the user what is wrong with the path.
        why = source + (errno == ELOOP || errno == ENOTDIR
                            ? " is a symbolic link or no folder"
                            : ": " + std::string(std::strerror(errno)));
        return false;
    }
    std::error_code ec;
    // Leftovers under this name would make mkdirat fail. The error code is not looked at, because
    // mkdirat then reports the failure.
    fs::remove_all(into.pathOf(name), ec);
    // Closed to other users during the copy; the mode becomes 0755 once everything is in place.
    if (::mkdirat(into.fd(), name.c_str(), 0700) != 0) {
        why = "cannot create " + into.pathOf(name) + ": " + std::strerror(errno);
        return false;
    }
    ipc::UniqueFd to(
        ::openat(into.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    CopyBudget budget;
    if (!to || !copyFolder(from.get(), to.get(), source, 0, budget, why)) {
        if (!to) why = "cannot open " + into.pathOf(name) + ": " + std::strerror(errno);
        fs::remove_all(into.pathOf(name), ec);
        return false;
    }
    ::fchmod(to.get(), 0755);
    return true;
}

ExtensionStore::ExtensionStore(std::string stateDir) : stateDir_(std::move(stateDir)) {}

// Must succeed before the other methods are used, as they work through folder_ and extensions_. A
// true result can still come with text in `why`, when the approvals could not be read.
bool ExtensionStore::open(std::string& why) {
    folder_ = OwnFolder::open(stateDir_, why);
    if (!folder_) {
        why = "refusing the state folder: " + why;
        return false;
    }
    stateDir_ = folder_->path();
    std::error_code ec;
    // Taken before the sweep below, which deletes staged copies that a daemon still running on
    // this folder could be using.
    lock_ = folder_->lock("hostosd.lock", why);
    if (!lock_) return false;
    extensions_ = folder_->folder("extensions", why);
    if (!extensions_) {
        why = "refusing the store: " + why;
        return false;
    }
    // Copies that a daemon staged or set aside and never finished with.
    for (const auto& entry : fs::directory_iterator(extensions_->path(), ec)) {
        const std::string name = entry.path().filename().string();
        // Matches the names built by stagingName and previousName, such as
        // ".com.example.cam.new-7" and ".com.example.cam.old". Installed copies end in
        // ".systemextension" and match neither.
        if (name.starts_with(".") &&
            (name.find(".new-") != std::string::npos || name.ends_with(".old"))) {
            fs::remove_all(entry.path(), ec);
        }
    }
    std::string problem;
    // A failed read is not fatal: the store opens without the recorded approvals.
    const auto teams = folder_->readFile("approved-teams", kMaxApprovedTeamsBytes, problem);
    if (!problem.empty()) why = "approvals ignored: " + problem;  // logged by the caller
    if (teams) {
        std::size_t at = 0;
        while (at < teams->size()) {
            std::size_t end = teams->find('\n', at);
            // The last line may lack its newline. For "A\nB", the first pass takes 0 to 1 and goes
            // on at 2; the second finds no newline, takes 2 to 3 and sets `at` to 4, which ends
            // the loop.
            if (end == std::string::npos) end = teams->size();
            const std::string line = teams->substr(at, end - at);
            // A malformed line is skipped without losing the others, and a repeated team is stored
            // once.
            if (hostos::sysext_wire::isWellFormedIdentifier(line)) approved_.insert(line);
            at = end + 1;
        }
    }
    return true;
}

std::string ExtensionStore::installedPath(const std::string& identifier) const {
    return extensions_->pathOf(identifier + ".systemextension");
}

// The installation number keeps several stagings of one identifier apart. The result is a bare
// name inside the extensions folder, which stage, commit and dropStaged take as `staged`.
std::string ExtensionStore::stagingName(const std::string& identifier, std::uint64_t installation) {
    return "." + identifier + ".new-" + std::to_string(installation);
}

// There is one such name for each identifier, so just one previous copy can be kept; commit()
// clears it before setting another aside.
std::string ExtensionStore::previousName(const std::string& identifier) const {
    return "." + identifier + ".old";
}

std::string ExtensionStore::stagedPath(const std::string& staged) const {
    return extensions_->pathOf(staged);
}

// Counts only a real folder owned by the daemon's effective user; a symbolic link or a plain file
// with the right name does not.
bool ExtensionStore::isInstalled(const std::string& identifier) const {
    struct stat st {};
    return ::fstatat(extensions_->fd(), (identifier + ".systemextension").c_str(), &st,
                     AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

std::optional<std::string> ExtensionStore::teamOf(const std::string& identifier) const {
    std::string why;
    return teamOf(identifier, why);
}

// None when the extension is not installed, with `why` left as it was, or when its record cannot
// be read. A team record without an installed folder is therefore ignored.
std::optional<std::string> ExtensionStore::teamOf(const std::string& identifier,
                                                  std::string& why) const {
    if (!isInstalled(identifier)) return std::nullopt;
    auto text = extensions_->readFile(identifier + ".team", kMaxTeamFileBytes, why);
    if (!text) return std::nullopt;
    // Takes the text before the first newline. Without a newline find gives npos, and substr
    // returns the whole text.
    std::string team = text->substr(0, text->find('\n'));
    return team;
}

// The result follows the order of the directory listing, which is not sorted. If the folder cannot
// be listed, the result is empty.
std::vector<std::string> ExtensionStore::installedIdentifiers() const {
    std::vector<std::string> identifiers;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(extensions_->path(), ec)) {
        const std::string name = entry.path().filename().string();
        const std::string suffix = ".systemextension";
        if (!name.ends_with(suffix)) continue;
        const std::string identifier = name.substr(0, name.size() - suffix.size());
        // Filters out entries that merely carry the suffix, for example a plain file or a folder
        // of another user.
        if (hostos::sysext_wire::isWellFormedIdentifier(identifier) && isInstalled(identifier)) {
            identifiers.push_back(identifier);
        }
    }
    return identifiers;
}

// Leaves the installed copy untouched. The staged copy then goes either to commit(), which renames
// it into place, or to dropStaged().
bool ExtensionStore::stage(const std::string& source, const std::string& staged,
                           std::string& why) const {
    return copyBundle(source, *extensions_, staged, why);
}

// A name that does not exist is no error, so this may also be called after a failed stage() or
// after commit() has moved the copy away.
void ExtensionStore::dropStaged(const std::string& staged) const {
    std::error_code ec;
    fs::remove_all(stagedPath(staged), ec);
}

// Writes a temporary file, syncs it and renames it over the record, so a reader finds either the
// old team or the new one in full. The temporary name is unlinked first because O_EXCL would fail
// on a leftover.
bool ExtensionStore::writeTeam(const std::string& identifier, const std::string& team,
                               std::string& why) {
    const std::string name = identifier + ".team";
    const std::string temporary = "." + name + ".tmp";
    ::unlinkat(extensions_->fd(), temporary.c_str(), 0);
    ipc::UniqueFd fd = extensions_->openFile(temporary, O_WRONLY | O_CREAT | O_EXCL, why);
    if (!fd || !hostos::writeAll(fd.get(), team + "\n") || ::fsync(fd.get()) != 0 ||
        ::renameat(extensions_->fd(), temporary.c_str(), extensions_->fd(), name.c_str()) != 0) {
        // openFile gives its own reason; the steps after it leave only errno.
        if (why.empty())
            why = "recording the team of " + identifier + " failed: " + std::strerror(errno);
        return false;
    }
    return true;
}

// Sets the installed copy aside, renames the staged one into its place and records the team. The
// previous copy stays on disk afterwards, until keepCommitted() deletes it or restorePrevious()
// brings it back.
bool ExtensionStore::commit(const std::string& identifier, const std::string& staged,
                            const std::string& team, std::string& why) {
    const std::string installed = identifier + ".systemextension";
    std::error_code ec;
    // A folder cannot be renamed over one that has contents, so an older set-aside copy has to go
    // first.
    fs::remove_all(extensions_->pathOf(previousName(identifier)), ec);
    // On a first installation there is nothing to set aside, and the rename is skipped.
    if (isInstalled(identifier) &&
        ::renameat(extensions_->fd(), installed.c_str(), extensions_->fd(),
                   previousName(identifier).c_str()) != 0) {
        why = "setting " + installedPath(identifier) + " aside failed: " + std::strerror(errno);
        return false;
    }
    // Both names lie in the same folder, so the complete copy appears under the installed name in
    // one step and no half-copied bundle is seen there.
    if (::renameat(extensions_->fd(), staged.c_str(), extensions_->fd(), installed.c_str()) != 0) {
        why = "installing into " + installedPath(identifier) + " failed: " + std::strerror(errno);
        // The previous copy goes back under its name; its team record was not touched yet.
        ::renameat(extensions_->fd(), previousName(identifier).c_str(), extensions_->fd(),
                   installed.c_str());
        return false;
    }
    return writeTeam(identifier, team, why);
}

// Gives up the way back: after this, restorePrevious() finds no copy to restore.
void ExtensionStore::keepCommitted(const std::string& identifier) {
    std::error_code ec;
    fs::remove_all(extensions_->pathOf(previousName(identifier)), ec);
}

// Undoes a commit(). The caller supplies the previous team, since commit() has replaced the
// record. With no previous copy, as after a first installation, the installed one is still removed
// and the result is false.
bool ExtensionStore::restorePrevious(const std::string& identifier, const std::string& team,
                                     std::string& why) {
    const std::string installed = identifier + ".systemextension";
    std::error_code ec;
    // Has to be gone before the rename below, which cannot replace a folder with contents.
    fs::remove_all(installedPath(identifier), ec);
    struct stat st {};
    if (::fstatat(extensions_->fd(), previousName(identifier).c_str(), &st, AT_SYMLINK_NOFOLLOW) !=
        0) {
        why = "no previous copy";
        return false;
    }
    if (::renameat(extensions_->fd(), previousName(identifier).c_str(), extensions_->fd(),
                   installed.c_str()) != 0) {
        why = "restoring " + installedPath(identifier) + " failed: " + std::strerror(errno);
        return false;
    }
    return writeTeam(identifier, team, why);
}

// Removes the bundle first and its team record only if that worked, so a bundle that could not be
// removed keeps its team. Names that do not exist are no error, so removing an extension that is
// not installed succeeds.
bool ExtensionStore::remove(const std::string& identifier, std::string& why) {
    std::error_code ec;
    fs::remove_all(installedPath(identifier), ec);
    if (!ec) fs::remove(extensions_->pathOf(identifier + ".team"), ec);
    if (ec) {
        why = "removing " + installedPath(identifier) + " failed: " + ec.message();
        return false;
    }
    return true;
}

// A team already in the set returns at once, so the file does not gain a second line for it. The
// approval holds in memory from the insert on, whether or not the file can be written.
void ExtensionStore::approve(const std::string& team) {
    if (!approved_.insert(team).second) return;
    std::string why;
    // O_APPEND adds one line after the existing ones, in the form open() reads back.
    ipc::UniqueFd fd = folder_->openFile("approved-teams", O_WRONLY | O_CREAT | O_APPEND, why);
    if (fd) hostos::writeAll(fd.get(), team + "\n");
}

}  // namespace hostosd::sysext
