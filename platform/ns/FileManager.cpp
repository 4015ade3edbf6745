// NSFileManager: whether something exists at a path.
#include <sys/stat.h>

#include <string>

#include "hostos/ns.h"

namespace ns {

FileManager& FileManager::defaultManager() {
    static FileManager manager;
    return manager;
}

bool FileManager::fileExistsAtPath(std::string_view path) const {
    if (path.empty() || path.find('\0') != std::string_view::npos) return false;
    // Follows symbolic links: a dangling link is nothing.
    struct stat info {};
    return ::stat(std::string(path).c_str(), &info) == 0;
}

}  // namespace ns
