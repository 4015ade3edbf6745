// Remembered digests and signatures, keyed by the file's identity and times.
#include "sec/FileMemory.h"

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>
#include <tuple>

#include "sec/Identity.h"

namespace hostos::signing {

namespace {

// Enough for every writer an extension meets; beyond, the oldest entry goes.
constexpr std::size_t kMaxEntries = 64;

// Identity and times; the last field tells apart what is remembered of one file (a digest's
// length; 0 for the signature).
using Key = std::tuple<dev_t, ino_t, off_t, time_t, long, time_t, long, std::uint64_t>;

std::optional<Key> keyOf(int fd, std::uint64_t part) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Key{st.st_dev,          st.st_ino,         st.st_size,         st.st_mtim.tv_sec,
               st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, part};
}

bool settled(const Key& key) {
    return changedBeforeThisTick(timespec{std::get<5>(key), std::get<6>(key)});
}

template <typename Value>
class Memory {
  public:
    // What `read` gives for the file at fd, remembered while the file is unchanged and `keep`
    // approves of what was read.
    template <typename Read, typename Keep>
    Value recall(int fd, std::uint64_t part, Read read, Keep keep) {
        const auto before = keyOf(fd, part);
        if (before) {
            std::lock_guard lock(mutex_);
            if (auto found = entries_.find(*before); found != entries_.end()) {
                found->second.age = ++clock_;
                return found->second.value;
            }
        }
        const bool rememberable = before && settled(*before);
        Value value = read();
        // A change while the file was read shows in its times read again now.
        if (!rememberable || !keep(value) || keyOf(fd, part) != before) return value;
        std::lock_guard lock(mutex_);
        if (entries_.size() >= kMaxEntries) {
            auto oldest = entries_.begin();
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (it->second.age < oldest->second.age) oldest = it;
            }
            entries_.erase(oldest);
        }
        entries_.insert_or_assign(*before, Entry{value, ++clock_});
        return value;
    }

  private:
    struct Entry {
        Value value;
        std::uint64_t age;
    };
    std::mutex mutex_;
    std::map<Key, Entry> entries_;
    std::uint64_t clock_ = 0;
};

std::atomic<std::uint64_t> computed{0};
std::atomic<std::uint64_t> parsed{0};

}  // namespace

std::optional<Digest> codeDigest(int fd, std::uint64_t length, const Digest& expected) {
    static Memory<std::optional<Digest>> digests;
    return digests.recall(
        fd, length,
        [&] {
            computed.fetch_add(1, std::memory_order_relaxed);
            return digestOfPrefix(fd, length);
        },
        [&](const std::optional<Digest>& digest) { return digest && *digest == expected; });
}

std::shared_ptr<const KnownSignature> signatureOf(int fd) {
    static Memory<std::shared_ptr<const KnownSignature>> signatures;
    return signatures.recall(
        fd, 0,
        [&] {
            parsed.fetch_add(1, std::memory_order_relaxed);
            auto known = std::make_shared<KnownSignature>();
            known->file = readSignature(fd);
            if (known->file.state == SignatureState::Signed) {
                for (const auto& der : known->file.contents.certificates)
                    known->certificates.push_back(certificateFromDER(der));
            }
            return std::shared_ptr<const KnownSignature>(std::move(known));
        },
        [](const auto& known) { return known->file.state == SignatureState::Signed; });
}

namespace {
std::atomic<void (*)(timespec*)> coarseClock{nullptr};
}  // namespace

void setCoarseClockForTesting(void (*clock)(timespec* now)) {
    coarseClock.store(clock);
}

bool changedBeforeThisTick(const timespec& changed) {
    timespec now{};
    if (auto clock = coarseClock.load()) {
        clock(&now);
    } else if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) {
        return false;
    }
    return changed.tv_sec < now.tv_sec ||
           (changed.tv_sec == now.tv_sec && changed.tv_nsec < now.tv_nsec);
}

std::uint64_t digestsComputed() {
    return computed.load(std::memory_order_relaxed);
}

std::uint64_t signaturesRead() {
    return parsed.load(std::memory_order_relaxed);
}

}  // namespace hostos::signing
