// Surface memory: memfds made writable and pre-faulted, memfds received and mapped read-only, and
// the release thread.
#include "SurfaceMemory.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "Random.h"

namespace cv::detail {

namespace {

std::uint64_t newSurfaceID() {
    for (;;) {
        const std::uint64_t id = hostos::detail::randomU64();
        if (id != 0) return id;
    }
}

// Faults every page of a fresh writable mapping in once. MADV_POPULATE_WRITE does it in one call;
// kernels without it get one write per page (the memory is zero, so writing zero changes nothing).
void prefault(void* address, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
    if (::madvise(address, size, MADV_POPULATE_WRITE) == 0) return;
#endif
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    auto* bytes = static_cast<volatile std::uint8_t*>(address);
    for (std::size_t at = 0; at < size; at += page) bytes[at] = 0;
}

// The release thread: takes descriptors and mappings and gives them back to the kernel in order.
class Releaser {
  public:
    static Releaser& instance() {
        static Releaser* r = new Releaser();  // lives as long as the process: its thread does
        return *r;
    }
    void post(hostos::UniqueFD fd, hostos::UniqueMapping mapping) {
        std::lock_guard lock(mutex_);
        if (!started_) {
            std::thread([this] { run(); }).detach();
            started_ = true;
        }
        items_.emplace_back(std::move(fd), std::move(mapping));
        ++posted_;
        wake_.notify_one();
    }
    void drain() {
        std::unique_lock lock(mutex_);
        const std::uint64_t target = posted_;
        done_.wait(lock, [&] { return released_ >= target; });
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !items_.empty(); });
            auto item = std::move(items_.front());
            items_.pop_front();
            lock.unlock();
            item.second.reset();
            item.first.reset();
            lock.lock();
            ++released_;
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::deque<std::pair<hostos::UniqueFD, hostos::UniqueMapping>> items_;  // guarded by mutex_
    std::uint64_t posted_ = 0, released_ = 0;                              // guarded by mutex_
    bool started_ = false;                                                  // guarded by mutex_
};

bool hasSharingSeals(int fd) {
    const int seals = ::fcntl(fd, F_GET_SEALS);
    return seals >= 0 && (seals & hostos::kSurfaceSeals) == hostos::kSurfaceSeals;
}

}  // namespace

SurfaceMemory::SurfaceMemory(hostos::UniqueFD fd, hostos::UniqueMapping mapping, std::uint64_t id,
                             const SurfaceGeometry& geometry, bool readOnly, std::uint64_t origin)
    : fd_(std::move(fd)),
      mapping_(std::move(mapping)),
      id_(id),
      geometry_(geometry),
      readOnly_(readOnly),
      origin_(origin) {}

SurfaceMemory::~SurfaceMemory() {
    releaseInBackground(std::move(fd_), std::move(mapping_));
    // Nobody else can reach a dying surface: its sharing state is read without the pool's lock.
    if (sharing.onGone) sharing.onGone();
}

std::shared_ptr<SurfaceMemory> SurfaceMemory::create(const SurfaceGeometry& g) {
    const std::size_t size = g.bytesPerRow * g.height;
    hostos::UniqueFD fd(hostos::aboveStandardStreams(
        ::memfd_create("hostos-pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING)));
    if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return nullptr;
    auto mapping = hostos::UniqueMapping::map(fd.get(), size, PROT_READ | PROT_WRITE);
    if (!mapping) return nullptr;
    prefault(mapping.address(), size);
    return std::shared_ptr<SurfaceMemory>(new SurfaceMemory(
        std::move(fd), std::move(mapping), newSurfaceID(), g, /*readOnly=*/false, /*origin=*/0));
}

std::shared_ptr<SurfaceMemory> SurfaceMemory::fromFD(hostos::UniqueFD fd, std::uint64_t id,
                                                     const SurfaceGeometry& g,
                                                     std::uint64_t origin) {
    const std::size_t size = g.bytesPerRow * g.height;
    // The seals come first: without F_SEAL_SHRINK the sender could truncate the file under our
    // mapping after the size check.
    if (!fd || !hasSharingSeals(fd.get())) return nullptr;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) != size) return nullptr;
    auto mapping = hostos::UniqueMapping::map(fd.get(), size, PROT_READ);
    if (!mapping) return nullptr;
    return std::shared_ptr<SurfaceMemory>(new SurfaceMemory(std::move(fd), std::move(mapping), id,
                                                            g, /*readOnly=*/true, origin));
}

void releaseInBackground(hostos::UniqueFD fd, hostos::UniqueMapping mapping) {
    if (!fd && !mapping) return;
    Releaser::instance().post(std::move(fd), std::move(mapping));
}

void drainReleases() {
    Releaser::instance().drain();
}

}  // namespace cv::detail
