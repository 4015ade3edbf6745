// Move-only owner of one file descriptor (memfds, sockets, pidfds): closes it when it goes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace hostos {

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
    // A second descriptor for the same open file, close-on-exec; none when dup fails.
    UniqueFD duplicate() const noexcept {
        if (fd_ < 0) return UniqueFD();
        return UniqueFD(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
    }

  private:
    int fd_ = -1;
};

}  // namespace hostos
