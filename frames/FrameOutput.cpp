// Frame output and the pipe it goes through.
#include "frames/FrameOutput.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <new>

#include "bridge/FrameStream.h"
#include "common/Geometry.h"
#include "frames/Pattern.h"
#include "frames/RawRead.h"

namespace orvane::frames {

std::size_t enlargePipeToMaximum(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return 0;
    const int now = ::fcntl(fd, F_GETPIPE_SZ);
    long maximum = 0;
    std::ifstream("/proc/sys/fs/pipe-max-size") >> maximum;
    for (long size = maximum; size > now; size /= 2) {
        if (::fcntl(fd, F_SETPIPE_SZ, int(std::min<long>(size, 1L << 30))) >= 0) break;
    }
    const int after = ::fcntl(fd, F_GETPIPE_SZ);
    return after > 0 ? std::size_t(after) : 0;
}

// One picture's memory, page-aligned: a page whose last bytes take the frame's header, then the
// picture, so that both go out in one piece.
struct FrameOutput::Buffer {
    static std::size_t page() { return std::size_t(::sysconf(_SC_PAGESIZE)); }

    Buffer() : bytes(page() + (orvane::kFrameBytes + page() - 1) / page() * page()) {
        void* p =
            ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        base = static_cast<std::uint8_t*>(p);
    }
    ~Buffer() { ::munmap(base, bytes); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    std::span<std::uint8_t> picture() const { return {base + page(), orvane::kFrameBytes}; }
    std::span<std::uint8_t> header() const {
        return {base + page() - orvane::kFrameHeaderBytes, orvane::kFrameHeaderBytes};
    }

    std::size_t bytes;
    std::uint8_t* base = nullptr;
    bool spliced = false;      // the pipe was given its pages and may still hold some
    std::uint64_t endsAt = 0;  // then: the stream's length after its last byte
};

FrameOutput::FrameOutput(Mode mode, int fd, std::FILE* lines, std::uint64_t firstSequence)
    : mode_(mode), fd_(fd), lines_(lines), firstSequence_(firstSequence) {
    struct stat st {};
    toPipe_ = mode != Mode::Hashes && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
    const int flags = ::fcntl(fd, F_GETFL);
    nonBlocking_ = mode != Mode::Hashes && flags >= 0 && (flags & O_NONBLOCK) != 0;
}

FrameOutput::~FrameOutput() = default;  // pages the pipe still holds stay alive until it drains

std::span<std::uint8_t> FrameOutput::picture() {
    if (!current_) current_ = freeBuffer();
    return current_->picture();
}

FrameOutput::Buffer* FrameOutput::freeBuffer() {
    // Bytes still in the pipe are the last ones written: a buffer holds none once fewer are
    // queued than were written after it. The reader's read copies under the pipe's lock, which
    // FIONREAD takes too, so a drained byte is one already copied.
    long queued = -1;
    const auto held = [&](const Buffer& b) {
        if (&b == pendingBuffer_) return true;
        if (!b.spliced) return false;
        if (queued < 0) {
            int n = 0;
            queued = ::ioctl(fd_, FIONREAD, &n) == 0 ? long(n) : long(streamBytes_);
        }
        return std::uint64_t(queued) > streamBytes_ - b.endsAt;
    };
    // The one written last when drained (still in cache, and a source need not repaint it);
    // else the free one written most recently.
    if (last_ && !held(*last_)) return last_;
    Buffer* best = nullptr;
    for (const auto& b : buffers_) {
        if (!held(*b) && (!best || b->endsAt > best->endsAt)) best = b.get();
    }
    if (best) return best;
    // The pipe holds at most its capacity, the stream's last bytes: with one buffer more than
    // that spans, the one written longest ago is free. Past that the pipe says what cannot be
    // (it grew meanwhile is counted here): copy from then on rather than grow without end.
    if (toPipe_) {
        const int capacity = ::fcntl(fd_, F_GETPIPE_SZ);
        const std::size_t frame = orvane::kFrameHeaderBytes + orvane::kFrameBytes;
        const std::size_t needed =
            capacity > 0 ? (std::size_t(capacity) + frame - 1) / frame + 1 : 0;
        if (buffers_.size() >= needed) toPipe_ = false;
    }
    buffers_.push_back(std::make_unique<Buffer>());
    return buffers_.back().get();
}

bool FrameOutput::write() {
    if (pending()) {
        errno = EAGAIN;
        return false;
    }
    Buffer& buffer = *(current_ ? current_ : freeBuffer());
    const std::uint64_t sequence = nextSequence();
    if (mode_ == Mode::Hashes) {
        std::fprintf(lines_, "%llu %016llx\n", static_cast<unsigned long long>(sequence),
                     static_cast<unsigned long long>(fnv1a64(buffer.picture())));
        if (std::fflush(lines_) != 0) return false;
        current_ = last_ = &buffer;
        ++written_;
        return true;
    }
    std::span<std::uint8_t> bytes = buffer.picture();
    if (mode_ == Mode::Frames) {
        const auto header = orvane::encodeHeader(sequence);
        std::copy(header.begin(), header.end(), buffer.header().begin());
        bytes = {buffer.header().data(), header.size() + bytes.size()};
    }
    last_ = &buffer;
    current_ = nullptr;
    if (!send(buffer, bytes)) return false;
    ++written_;
    return true;
}

bool FrameOutput::writeAgain() {
    if (!last_ || pending()) {
        errno = last_ ? EAGAIN : EINVAL;
        return false;
    }
    const std::uint64_t sequence = nextSequence();
    if (mode_ == Mode::Hashes) {
        std::fprintf(lines_, "%llu %016llx\n", static_cast<unsigned long long>(sequence),
                     static_cast<unsigned long long>(fnv1a64(last_->picture())));
        if (std::fflush(lines_) != 0) return false;
        ++written_;
        return true;
    }
    std::size_t header = 0;
    if (mode_ == Mode::Frames) {
        // The buffer's header may still be in the pipe: this one goes as a copy of its own.
        againHeader_ = orvane::encodeHeader(sequence);
        header = againHeader_.size();
    }
    if (current_ == last_) current_ = nullptr;
    if (!send(*last_, last_->picture(), header)) return false;
    ++written_;
    return true;
}

bool FrameOutput::resume() {
    if (sendPending()) return true;
    // A descriptor that failed takes nothing more of the frame.
    const int error = errno;
    pendingHeader_ = {};
    pendingBytes_ = {};
    pendingBuffer_ = nullptr;
    errno = error;
    return false;
}

bool FrameOutput::send(Buffer& buffer, std::span<const std::uint8_t> bytes, std::size_t header) {
    pendingHeader_ = std::span<const std::uint8_t>(againHeader_).last(header);
    pendingBuffer_ = &buffer;
    pendingBytes_ = bytes;
    spliceBegun_ = false;
    full_ = true;  // maybe, by the end of the frame before
    return resume();
}

bool FrameOutput::sendPending() {
    // Waits until the descriptor takes more; false when it would have to, or failed.
    const auto wait = [&] {
        if (nonBlocking_) return false;
        pollfd p{fd_, POLLOUT, 0};
        return ::poll(&p, 1, -1) >= 0 || errno == EINTR;
    };
    // Writes `bytes` as copies, as far as the descriptor takes them; false when it failed.
    const auto copyOut = [&](std::span<const std::uint8_t>& bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                if (nonBlocking_) return true;
                if (!wait()) return false;
                continue;
            }
            if (n < 0) return false;
            bytes = bytes.subspan(std::size_t(n));
            streamBytes_ += std::uint64_t(n);
        }
        return true;
    };
    if (!copyOut(pendingHeader_)) return false;
    if (!pendingHeader_.empty()) return true;
    Buffer& buffer = *pendingBuffer_;
    while (toPipe_ && !pendingBytes_.empty()) {
        // A call that returned short filled the pipe. The reader copies out of it holding the
        // pipe's lock, and a writer that asks for the lock meanwhile spins on it for the whole
        // copy: wait (poll takes no lock) until the reader's read is over. A non-blocking
        // descriptor is left to its caller's poll.
        if (full_ && !nonBlocking_ && !wait()) return false;
        iovec iov{const_cast<std::uint8_t*>(pendingBytes_.data()), pendingBytes_.size()};
        const ssize_t n = ::vmsplice(fd_, &iov, 1, nonBlocking_ ? SPLICE_F_NONBLOCK : 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && nonBlocking_) {
            full_ = true;
            return true;
        }
        if (n < 0 && !spliceBegun_ && (errno == EINVAL || errno == EBADF || errno == ENOSYS)) {
            toPipe_ = false;  // a pipe that takes no pages: written as copies from now on
            break;
        }
        if (n < 0) return false;
        full_ = std::size_t(n) < pendingBytes_.size();
        pendingBytes_ = pendingBytes_.subspan(std::size_t(n));
        streamBytes_ += std::uint64_t(n);
        spliceBegun_ = true;
        buffer.spliced = true;
        buffer.endsAt = streamBytes_;
    }
    // A buffer spliced before keeps its mark: the pipe may hold its pages still.
    if (!copyOut(pendingBytes_)) return false;
    if (!pendingBytes_.empty()) return true;
    pendingBuffer_ = nullptr;
    return true;
}

}  // namespace orvane::frames
