// Move-only owner of one file descriptor (memfds, sockets, pidfds): closes it when it goes.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace hostos {

// The lowest descriptor the platform keeps for itself. Descriptors 0, 1 and 2 belong to the
// program's standard streams even while they are closed: a program started with one of them
// closed must see the same errors on it as with /dev/null, never read from or write into the
// platform's socket or memory.
inline constexpr int kFirstPlatformFD = 3;

// Takes a descriptor just opened (or -1) and returns one above the standard streams: fd itself
// when it is above 2, else a close-on-exec duplicate numbered 3 or more (fd is closed). -1, with
// errno set, when fd was -1 or no descriptor above 2 is free.
inline int aboveStandardStreams(int fd) noexcept {
    if (fd < 0 || fd >= kFirstPlatformFD) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstPlatformFD);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

// Owns at most one descriptor. Not thread-safe: one owner at a time, like the descriptor itself.
class UniqueFD {
  public:
    UniqueFD() noexcept = default;
    // Takes ownership of `fd` (-1 for none).
    explicit UniqueFD(int fd) noexcept : fd_(fd) {}
    ~UniqueFD() { reset(); }

    UniqueFD(UniqueFD&& other) noexcept : fd_(other.release()) {}
    UniqueFD& operator=(UniqueFD&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFD(const UniqueFD&) = delete;
    UniqueFD& operator=(const UniqueFD&) = delete;

    int get() const noexcept { return fd_; }
    bool isValid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return isValid(); }

    // Gives up ownership without closing; the caller now owns the returned descriptor.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the owned descriptor (if any) and takes ownership of `fd`.
    void reset(int fd = -1) noexcept {
        const int old = std::exchange(fd_, fd);
        if (old >= 0 && old != fd) ::close(old);
    }
    // A second descriptor for the same open file, close-on-exec, above the standard streams; none
    // when dup fails.
    UniqueFD duplicate() const noexcept {
        if (fd_ < 0) return UniqueFD();
        return UniqueFD(::fcntl(fd_, F_DUPFD_CLOEXEC, kFirstPlatformFD));
    }

  private:
    int fd_ = -1;
};

}  // namespace hostos
