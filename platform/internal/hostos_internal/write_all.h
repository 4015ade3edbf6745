// Writes a whole buffer to a descriptor, through short writes and interruptions.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <string_view>

namespace hostos {

// True once every byte of data is written; false on the first error (errno says which) or when
// the descriptor takes nothing more.
inline bool writeAll(int fd, std::string_view data) noexcept {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace hostos
