// Writing whole buffers to a file descriptor, telling a closed reader apart from a failure.
#pragma once

#include <cstddef>

namespace hostos::tools {

enum class WriteResult {
    Ok,
    Closed,  // the reading end went away (EPIPE): the consumer has finished
    Failed,  // any other error; errno tells which
};

// Writes all `size` bytes, retrying short writes and EINTR. SIGPIPE must be ignored by the caller
// for Closed to be reported instead of the process being killed.
WriteResult writeAll(int fd, const void* data, std::size_t size);

}  // namespace hostos::tools
