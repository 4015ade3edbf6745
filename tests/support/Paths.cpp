// Where the build put its executables (ORVANE_BIN_DIR is set by CMake).
#include "testsupport/Paths.h"

namespace testsupport {

std::string binPath(std::string_view name) {
    std::string path = ORVANE_BIN_DIR;
    path += '/';
    path += name;
    return path;
}

}  // namespace testsupport
