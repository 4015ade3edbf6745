// Safe reads of bundle files: openat2 beneath the bundle folder, non-blocking, size-bounded.
#include "BundleFile.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "hostos_internal/unique_fd.h"

namespace ns::detail {

namespace {

// Stores the reason only when the caller passed a why, as readInfoDictionary does not, and gives
// back the empty result, so that every refusal below is a single return.
std::optional<std::string> failed(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> readBundleFile(const std::string& bundlePath, std::string_view relative,
                                          std::size_t maxBytes, std::string* why) {
    const std::string name = bundlePath + "/" + std::string(relative);
    hostos::UniqueFD bundle(::open(bundlePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!bundle) return failed(why, bundlePath + ": " + std::strerror(errno));
    open_how how{};
    // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer before fstat could
    // reject it. O_NOFOLLOW concerns the last component only; links in the folders before it are
    // left to the resolve flags.
    how.flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    // Resolution starts at the bundle descriptor, and an absolute link or a ".." that climbs above
    // it fails with EXDEV, reported below.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const std::string path(relative);
    hostos::UniqueFD file(
        static_cast<int>(::syscall(SYS_openat2, bundle.get(), path.c_str(), &how, sizeof how)));
    if (!file) {
        switch (errno) {
            case ENOENT:
                return failed(why, name + " does not exist");
            case ELOOP:
                return failed(why, name + " is a symbolic link (or a loop of them)");
            case EXDEV:
                return failed(why, name + " leads out of the bundle");
            default:
                return failed(why, name + ": " + std::strerror(errno));
        }
    }
    struct stat st {};
    // Asks the open descriptor rather than the path, so the file checked is the very one read,
    // even if the name is replaced meanwhile.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return failed(why, name + " is not a regular file");
    }
    if (static_cast<std::size_t>(st.st_size) > maxBytes) {
        return failed(why, name + " is larger than " + std::to_string(maxBytes) + " bytes");
    }
    std::string data;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(why, name + ": " + std::strerror(errno));
        if (n == 0) return data;
        // Appended before the check, so data exceeds maxBytes by at most one buffer of 16384
        // bytes; a file of exactly maxBytes passes.
        data.append(buffer, static_cast<std::size_t>(n));
        // A file may grow while it is read; the limit holds for what is read.
        if (data.size() > maxBytes) {
            return failed(why, name + " is larger than " + std::to_string(maxBytes) + " bytes");
        }
    }
}

}  // namespace ns::detail
