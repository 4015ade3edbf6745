// Shared memory behind pixel buffers: an owned memory mapping and the memfd sealing rules.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <utility>

#include "hostos_internal/unique_fd.h"

namespace hostos {

// Move-only owner of one mmap'ed region; unmaps it when it goes. Not thread-safe as an object;
// the bytes it maps are shared and guarded by whoever uses them.
class UniqueMapping {
  public:
    UniqueMapping() noexcept = default;
    // Takes ownership of a region returned by mmap (MAP_FAILED or null for none).
    UniqueMapping(void* address, std::size_t size) noexcept
        : address_(address == MAP_FAILED ? nullptr : address), size_(address_ ? size : 0) {}
    ~UniqueMapping() { reset(); }

    UniqueMapping(UniqueMapping&& other) noexcept
        : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    UniqueMapping& operator=(UniqueMapping&& other) noexcept {
        if (this != &other) {
            reset();
            address_ = std::exchange(other.address_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    UniqueMapping(const UniqueMapping&) = delete;
    UniqueMapping& operator=(const UniqueMapping&) = delete;

    // Maps `size` bytes of `fd` shared with the given protection; none on failure.
    static UniqueMapping map(int fd, std::size_t size, int protection) noexcept {
        if (fd < 0 || size == 0) return UniqueMapping();
        return UniqueMapping(::mmap(nullptr, size, protection, MAP_SHARED, fd, 0), size);
    }

    void* address() const noexcept { return address_; }
    std::size_t size() const noexcept { return size_; }
    bool isValid() const noexcept { return address_ != nullptr; }
    explicit operator bool() const noexcept { return isValid(); }

    // Gives up ownership without unmapping; the caller must munmap(address, size).
    [[nodiscard]] std::pair<void*, std::size_t> release() noexcept {
        return {std::exchange(address_, nullptr), std::exchange(size_, 0)};
    }
    void reset() noexcept {
        if (address_) ::munmap(address_, size_);
        address_ = nullptr;
        size_ = 0;
    }

  private:
    void* address_ = nullptr;
    std::size_t size_ = 0;
};

// The seals a shared pixel buffer carries: nobody maps it writable again, nobody resizes it, and
// nobody changes its seals. The creator's own writable mapping (made before sealing) stays usable.
inline constexpr int kSurfaceSeals =
    F_SEAL_FUTURE_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// Shared pages the daemon makes for a stream (frame tables, release pages, sink rings): a memfd of
// `size` zero bytes with `seals` added (none for a page whose seals come later); invalid when it
// cannot be made.
inline UniqueFD makeSharedPage(const char* name, std::size_t size, int seals) noexcept {
    UniqueFD fd(aboveStandardStreams(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING)));
    if (!fd || ::ftruncate(fd.get(), off_t(size)) != 0) return {};
    if (seals != 0 && ::fcntl(fd.get(), F_ADD_SEALS, seals) != 0) return {};
    return fd;
}

// Whether a peer's descriptor is memory of exactly `size` bytes that nobody can shrink or grow,
// so that a mapping of it whole never faults.
inline bool isFixedSizeMemory(int fd, std::size_t size) noexcept {
    struct stat info {};
    const int seals = ::fcntl(fd, F_GET_SEALS);
    return seals >= 0 && (seals & (F_SEAL_SHRINK | F_SEAL_GROW)) == (F_SEAL_SHRINK | F_SEAL_GROW) &&
           ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && std::size_t(info.st_size) == size;
}

}  // namespace hostos
