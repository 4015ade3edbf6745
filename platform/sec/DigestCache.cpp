// Remembered code digests, keyed by the file's identity and times.
#include "sec/DigestCache.h"

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <map>
#include <mutex>
#include <tuple>

namespace hostos::signing {

namespace {

// Enough for every writer an extension meets; beyond, the oldest entry goes.
constexpr std::size_t kMaxEntries = 64;

using Key = std::tuple<dev_t, ino_t, off_t, time_t, long, time_t, long, std::uint64_t>;

struct Memory {
    std::mutex mutex;
    std::map<Key, std::pair<Digest, std::uint64_t>> entries;  // digest, age
    std::uint64_t clock = 0;
};

Memory& memory() {
    static Memory m;
    return m;
}

std::atomic<std::uint64_t> computed{0};

std::optional<Key> keyOf(int fd, std::uint64_t length) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Key{st.st_dev,          st.st_ino,         st.st_size,         st.st_mtim.tv_sec,
               st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, length};
}

// The file's last change lies before the current tick: a later change gets a later change time.
bool settled(const Key& key) {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return false;
    const time_t sec = std::get<5>(key);
    const long nsec = std::get<6>(key);
    return sec < now.tv_sec || (sec == now.tv_sec && nsec < now.tv_nsec);
}

}  // namespace

std::optional<Digest> codeDigest(int fd, std::uint64_t length, const Digest& expected) {
    const auto before = keyOf(fd, length);
    const bool rememberable = before && settled(*before);
    Memory& m = memory();
    if (before) {
        std::lock_guard lock(m.mutex);
        if (auto found = m.entries.find(*before); found != m.entries.end()) {
            found->second.second = ++m.clock;
            return found->second.first;
        }
    }
    computed.fetch_add(1, std::memory_order_relaxed);
    const auto digest = digestOfPrefix(fd, length);
    // A change while the file was read shows in its times read again now.
    if (!digest || *digest != expected || !rememberable || keyOf(fd, length) != before) {
        return digest;
    }
    std::lock_guard lock(m.mutex);
    if (m.entries.size() >= kMaxEntries) {
        auto oldest = m.entries.begin();
        for (auto it = m.entries.begin(); it != m.entries.end(); ++it) {
            if (it->second.second < oldest->second.second) oldest = it;
        }
        m.entries.erase(oldest);
    }
    m.entries.insert_or_assign(*before, std::make_pair(*digest, ++m.clock));
    return digest;
}

std::uint64_t digestsComputed() {
    return computed.load(std::memory_order_relaxed);
}

}  // namespace hostos::signing
