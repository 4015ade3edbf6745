// The platform's store of installed system extensions and approved teams, in the state folder
// (HOSTOS_STATE_DIR, else ${XDG_STATE_HOME:-$HOME/.local/state}/hostos), which the daemon that
// uses it holds locked:
//   <state>/hostosd.lock                                the lock
//   <state>/extensions/<identifier>.systemextension/   the installed copy of the bundle
//   <state>/extensions/<identifier>.team               the signing team it was installed for
//   <state>/approved-teams                             one team identifier per line
// Every folder and file of it must be the daemon user's own (OwnFolder); anything else is refused
// and logged, never followed.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/OwnFolder.h"
#include "hostos/sysext.h"

namespace hostosd::sysext {

// The largest executable an extension bundle may have, and the most a bundle may hold in all.
inline constexpr std::uint64_t kMaxExecutableBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kMaxBundleBytes = std::uint64_t{512} << 20;
inline constexpr std::size_t kMaxBundleEntries = 10000;

// What an extension bundle's Info.plist says, and where its executable lies.
struct BundleFacts {
    std::optional<std::string> identifier;  // CFBundleIdentifier
    ::sysext::ExtensionProperties properties;
    // Contents/MacOS/<CFBundleExecutable>: a regular file of at most kMaxExecutableBytes, no link.
    std::optional<std::string> executable;
    std::string problem;  // why the Info.plist or the executable is unusable, when one is
};
// Reads the Info.plist safely (ns::detail::readBundleFile: a regular file of at most 1 MiB inside
// the bundle) and never blocks on what it finds.
BundleFacts readBundle(const std::string& bundlePath);

// Copies the bundle folder `source` to the new folder `name` in `into`: folders and regular files
// only (a link, FIFO, device or socket anywhere in it refuses the copy), at most kMaxBundleEntries
// entries and kMaxBundleBytes, no file opened in a way that could block. False, with why; a partial
// copy is removed. Any thread.
bool copyBundle(const std::string& source, const OwnFolder& into, const std::string& name,
                std::string& why);

// Loop thread only, except where said. Identifiers given here are well formed
// (hostos_sysext/Wire.h).
class ExtensionStore {
  public:
    explicit ExtensionStore(std::string stateDir);

    // Opens (or creates) the state folder and takes its lock. False, with why, when the folder is
    // not the user's own or another daemon holds it: the daemon must not start then.
    bool open(std::string& why);

    const std::string& stateDir() const { return stateDir_; }
    std::string installedPath(const std::string& identifier) const;
    bool isInstalled(const std::string& identifier) const;
    // The team an installed copy belongs to; none when it is not installed or the record is not
    // the store's own (then why says so).
    std::optional<std::string> teamOf(const std::string& identifier) const;
    std::optional<std::string> teamOf(const std::string& identifier, std::string& why) const;
    std::vector<std::string> installedIdentifiers() const;

    // An installation in two steps, so that a running copy is replaced only once its successor is
    // complete and checked: stage copies the bundle beside the installed copy under a staging name
    // (stagingName: one per installation, so that two never share one; stage and stagedPath may run
    // on any thread, as long as nothing else uses that name); commit puts the staged copy in place,
    // keeping the previous one aside until keepCommitted or restorePrevious.
    static std::string stagingName(const std::string& identifier, std::uint64_t installation);
    std::string stagedPath(const std::string& staged) const;
    bool stage(const std::string& source, const std::string& staged, std::string& why) const;
    void dropStaged(const std::string& staged) const;
    bool commit(const std::string& identifier, const std::string& staged, const std::string& team,
                std::string& why);
    void keepCommitted(const std::string& identifier);
    bool restorePrevious(const std::string& identifier, const std::string& team, std::string& why);

    bool remove(const std::string& identifier, std::string& why);

    bool isApproved(const std::string& team) const { return approved_.count(team) != 0; }
    const std::set<std::string>& approvedTeams() const { return approved_; }
    // Records the team as approved from now on (kept across daemon restarts).
    void approve(const std::string& team);

  private:
    std::string previousName(const std::string& identifier) const;
    bool writeTeam(const std::string& identifier, const std::string& team, std::string& why);

    std::string stateDir_;
    std::optional<OwnFolder> folder_;
    std::optional<OwnFolder> extensions_;
    hostos::ipc::UniqueFd lock_;
    std::set<std::string> approved_;
};

}  // namespace hostosd::sysext
