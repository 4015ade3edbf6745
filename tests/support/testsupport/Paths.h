// Test support: where the build put its executables.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// ${CMAKE_BINARY_DIR}/bin/<name>: binPath("feedbridge"), binPath("hostosd").
std::string binPath(std::string_view name);

}  // namespace testsupport
