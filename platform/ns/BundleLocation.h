// Where the main bundle of an executable lies, decided from the executable's path alone.
#pragma once

#include <string>
#include <string_view>

namespace ns::detail {

struct BundleLocation {
    std::string path;       // the bundle folder, or the executable's own folder
    bool isBundle = false;  // true when path is a bundle whose Contents/Info.plist counts
};

// `B/Contents/MacOS/tool`, `B/Contents/Helpers/tool`, `B/Contents/Resources/tool` and
// `B/Contents/Library/LoginItems/tool` give the bundle B; any other absolute path gives the folder
// that holds the executable, which is no bundle. The path must be absolute and already resolved
// (as /proc/self/exe is); "." and ".." components are not interpreted.
BundleLocation bundleLocationForExecutable(std::string_view executablePath);

}  // namespace ns::detail
