// NSBundle: the main bundle of the running executable and the information in its Info.plist.
#include <filesystem>
#include <system_error>

#include "BundleFile.h"
#include "BundleLocation.h"
#include "hostos/ns.h"

namespace ns {

namespace {

// The parsed Contents/Info.plist, or an empty dictionary when it is missing, unreadable, no
// regular file of the bundle, larger than kMaxInfoPlistBytes or malformed: such a bundle has no
// information entries at all.
cf::Dictionary readInfoDictionary(const std::string& bundlePath) {
    const auto text = detail::readBundleFile(bundlePath, "Contents/Info.plist",
                                             detail::kMaxInfoPlistBytes, nullptr);
    if (!text) return {};
    return propertyListFromXML(*text).value_or(cf::Dictionary{});
}

}  // namespace

const Bundle& Bundle::mainBundle() {
    // Built once and never destroyed, so that it stays valid during static destruction.
    static const Bundle* const bundle = [] {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return new Bundle(std::string(), cf::Dictionary{});
        auto location = detail::bundleLocationForExecutable(exe.string());
        // A plain folder is no bundle: whatever Info.plist might lie around it does not count.
        if (!location.isBundle) return new Bundle(std::move(location.path), cf::Dictionary{});
        return new Bundle(bundleWithPath(std::move(location.path)));
    }();
    return *bundle;
}

Bundle Bundle::bundleWithPath(std::string path) {
    cf::Dictionary info = path.empty() ? cf::Dictionary{} : readInfoDictionary(path);
    return Bundle(std::move(path), std::move(info));
}

std::optional<std::string> Bundle::bundleIdentifier() const {
    const auto found = info_.entries.find(std::string_view("CFBundleIdentifier"));
    if (found == info_.entries.end()) return std::nullopt;
    if (const auto* text = std::get_if<std::string>(&found->second)) return *text;
    return std::nullopt;
}

std::optional<cf::Value> Bundle::objectForInfoDictionaryKey(std::string_view key) const {
    const auto found = info_.entries.find(key);
    if (found == info_.entries.end()) return std::nullopt;
    return found->second;
}

}  // namespace ns
