// Reading a file of a bundle that may be hostile: only a regular file, opened without blocking and
// without leaving the bundle through a link, and only up to a size limit.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ns::detail {

// The largest Info.plist a bundle may have.
inline constexpr std::size_t kMaxInfoPlistBytes = std::size_t{1} << 20;

// The contents of `relative` (for example "Contents/Info.plist") inside the bundle folder
// `bundlePath`. Links inside the bundle are followed as long as they stay in it; the file itself
// must not be a link. None, with why, when the file is missing, is no regular file (a FIFO, a
// device, a folder), lies outside the bundle, or holds more than maxBytes. Never blocks on the
// file's kind. Any thread.
std::optional<std::string> readBundleFile(const std::string& bundlePath, std::string_view relative,
                                          std::size_t maxBytes, std::string* why);

}  // namespace ns::detail
