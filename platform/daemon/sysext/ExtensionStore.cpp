// Installed copies of system extensions and the approved teams, on disk.
#include "ExtensionStore.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "../../sysext/wire/hostos_sysext/Wire.h"
#include "hostos/ns.h"

namespace hostosd::sysext {

namespace fs = std::filesystem;

namespace {

std::string stringEntry(const ns::Bundle& bundle, std::string_view key) {
    const auto value = bundle.objectForInfoDictionaryKey(key);
    if (!value) return {};
    if (const auto* text = std::get_if<std::string>(&*value)) return *text;
    return {};
}

}  // namespace

BundleFacts readBundle(const std::string& bundlePath) {
    const ns::Bundle bundle = ns::Bundle::bundleWithPath(bundlePath);
    BundleFacts facts;
    facts.identifier = bundle.bundleIdentifier();
    facts.properties.bundleIdentifier = facts.identifier.value_or("");
    facts.properties.bundleVersion = stringEntry(bundle, "CFBundleVersion");
    facts.properties.bundleShortVersion = stringEntry(bundle, "CFBundleShortVersionString");
    facts.properties.path = bundlePath;
    // The executable's name stays inside Contents/MacOS, and it must be a file of its own there
    // (not a link that could lead anywhere).
    const std::string name = stringEntry(bundle, "CFBundleExecutable");
    if (hostos::sysext_wire::isWellFormedIdentifier(name)) {
        const std::string path =
            ns::stringByAppendingPathComponent(bundlePath, "Contents/MacOS/" + name);
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) facts.executable = path;
    }
    return facts;
}

ExtensionStore::ExtensionStore(std::string stateDir) : stateDir_(std::move(stateDir)) {
    std::error_code ec;
    fs::create_directories(extensionsDir(), ec);
    fs::permissions(stateDir_, fs::perms::owner_all, ec);
    std::ifstream in(stateDir_ + "/approved-teams");
    for (std::string line; std::getline(in, line);) {
        if (hostos::sysext_wire::isWellFormedIdentifier(line)) approved_.insert(line);
    }
}

std::string ExtensionStore::extensionsDir() const {
    return stateDir_ + "/extensions";
}

std::string ExtensionStore::installedPath(const std::string& identifier) const {
    return extensionsDir() + "/" + identifier + ".systemextension";
}

bool ExtensionStore::isInstalled(const std::string& identifier) const {
    std::error_code ec;
    return fs::is_directory(installedPath(identifier), ec);
}

std::optional<std::string> ExtensionStore::teamOf(const std::string& identifier) const {
    if (!isInstalled(identifier)) return std::nullopt;
    std::ifstream in(extensionsDir() + "/" + identifier + ".team");
    std::string team;
    std::getline(in, team);
    return team;
}

std::vector<std::string> ExtensionStore::installedIdentifiers() const {
    std::vector<std::string> identifiers;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(extensionsDir(), ec)) {
        const std::string name = entry.path().filename().string();
        const std::string suffix = ".systemextension";
        if (!entry.is_directory(ec) || !name.ends_with(suffix)) continue;
        const std::string identifier = name.substr(0, name.size() - suffix.size());
        if (hostos::sysext_wire::isWellFormedIdentifier(identifier)) {
            identifiers.push_back(identifier);
        }
    }
    return identifiers;
}

bool ExtensionStore::install(const std::string& source, const std::string& identifier,
                             const std::string& team, std::string& why) {
    const std::string target = installedPath(identifier);
    const std::string fresh = extensionsDir() + "/." + identifier + ".new";
    std::error_code ec;
    fs::remove_all(fresh, ec);
    // Links are followed: the copy holds the files themselves.
    fs::copy(source, fresh, fs::copy_options::recursive, ec);
    if (ec) {
        why = "copying " + source + " failed: " + ec.message();
        fs::remove_all(fresh, ec);
        return false;
    }
    fs::remove_all(target, ec);
    fs::rename(fresh, target, ec);
    if (ec) {
        why = "installing into " + target + " failed: " + ec.message();
        return false;
    }
    std::ofstream teamFile(extensionsDir() + "/" + identifier + ".team", std::ios::trunc);
    if (!(teamFile << team << '\n') || !teamFile.flush()) {
        why = "recording the team of " + identifier + " failed";
        return false;
    }
    return true;
}

bool ExtensionStore::remove(const std::string& identifier, std::string& why) {
    std::error_code ec;
    fs::remove_all(installedPath(identifier), ec);
    if (!ec) fs::remove(extensionsDir() + "/" + identifier + ".team", ec);
    if (ec) {
        why = "removing " + installedPath(identifier) + " failed: " + ec.message();
        return false;
    }
    return true;
}

void ExtensionStore::approve(const std::string& team) {
    if (!approved_.insert(team).second) return;
    std::ofstream(stateDir_ + "/approved-teams", std::ios::app) << team << '\n';
}

}  // namespace hostosd::sysext
