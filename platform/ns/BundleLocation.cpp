// The bundle that holds an executable, from the executable's path.
#include "BundleLocation.h"

#include <array>

namespace ns::detail {

namespace {

// Folders inside a bundle from which an executable still belongs to that bundle.
constexpr std::array<std::string_view, 4> kExecutableFolders = {
    "/Contents/MacOS", "/Contents/Helpers", "/Contents/Resources", "/Contents/Library/LoginItems"};

std::string_view parentOf(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

BundleLocation bundleLocationForExecutable(std::string_view executablePath) {
    const std::string_view folder = parentOf(executablePath);
    for (const std::string_view inner : kExecutableFolders) {
        if (folder.size() > inner.size() && folder.ends_with(inner)) {
            const std::string_view bundle = folder.substr(0, folder.size() - inner.size());
            // The bundle needs a name of its own: "/Contents/MacOS/tool" has none.
            if (!bundle.empty() && bundle.back() != '/') return {std::string(bundle), true};
        }
    }
    return {std::string(folder), false};
}

}  // namespace ns::detail
