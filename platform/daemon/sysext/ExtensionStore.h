// The platform's store of installed system extensions and approved teams, in the state directory:
//   <state>/extensions/<identifier>.systemextension/   the installed copy of the bundle
//   <state>/extensions/<identifier>.team               the signing team it was installed for
//   <state>/approved-teams                             one team identifier per line
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hostos/sysext.h"

namespace hostosd::sysext {

// What an extension bundle's Info.plist says, and where its executable lies.
struct BundleFacts {
    std::optional<std::string> identifier;  // CFBundleIdentifier
    ::sysext::ExtensionProperties properties;
    std::optional<std::string> executable;  // Contents/MacOS/<CFBundleExecutable>, a regular file
};
BundleFacts readBundle(const std::string& bundlePath);

// Loop thread only. Identifiers given here are well formed (hostos_sysext/Wire.h).
class ExtensionStore {
  public:
    explicit ExtensionStore(std::string stateDir);

    const std::string& stateDir() const { return stateDir_; }
    std::string installedPath(const std::string& identifier) const;
    bool isInstalled(const std::string& identifier) const;
    // The team an installed copy belongs to; none when it is not installed.
    std::optional<std::string> teamOf(const std::string& identifier) const;
    std::vector<std::string> installedIdentifiers() const;

    // Copies the bundle at source in place of any installed copy (the new copy is complete before
    // the old one goes). False, with why, when it cannot.
    bool install(const std::string& source, const std::string& identifier, const std::string& team,
                 std::string& why);
    bool remove(const std::string& identifier, std::string& why);

    bool isApproved(const std::string& team) const { return approved_.count(team) != 0; }
    const std::set<std::string>& approvedTeams() const { return approved_; }
    // Records the team as approved from now on (kept across daemon restarts).
    void approve(const std::string& team);

  private:
    std::string extensionsDir() const;
    std::string stateDir_;
    std::set<std::string> approved_;
};

}  // namespace hostosd::sysext
