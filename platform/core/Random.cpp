// Random bytes from the kernel's getrandom.
#include "Random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace hostos::detail {

// Loops because getrandom may deliver fewer bytes than asked or be interrupted by a signal; any
// other error aborts, so randomU64 and other callers have no failure to check.
void randomBytes(void* out, std::size_t size) {
    auto* p = static_cast<unsigned char*>(out);
    while (size > 0) {
        const ssize_t got = ::getrandom(p, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::abort();
        }
        p += got;
        size -= static_cast<std::size_t>(got);
    }
}

std::uint64_t randomU64() {
    std::uint64_t v = 0;
    randomBytes(&v, sizeof v);
    return v;
}

}  // namespace hostos::detail
