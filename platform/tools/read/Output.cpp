// Whole-buffer writes to a file descriptor.
#include "tools/read/Output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace hostos::tools {

// Loops over write, advancing past the bytes each call accepted, until none remain; an error other
// than EINTR ends it early, with errno kept and perhaps part of the data written.
WriteResult writeAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EPIPE ? WriteResult::Closed : WriteResult::Failed;
        }
        p += n;
        size -= std::size_t(n);
    }
    return WriteResult::Ok;
}

}  // namespace hostos::tools
