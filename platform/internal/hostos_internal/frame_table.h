// The memory a source stream's frames reach its readers through, shared between the daemon and each
// reader that started the stream: the stream's frame table (written by the daemon only, mapped
// read-only by every reader) and one release page per reader (written by that reader only, mapped
// read-only by the daemon, which trusts none of it).
//
// Frame table. A ring of kEntries entries; frame `sequence` (1, 2, ...) lives in entry
// sequence % kEntries until frame sequence + kEntries takes its place. The daemon publishes frame S
// as follows: it retires the entry (its sequence to 0, seq_cst), ends the uses of the retired frame
// that no reader claimed (see claims), writes the record, stores S in the entry's sequence
// (release), then in the table's `published` (release), and writes one byte to each counted
// reader's signal pipe. Each record says for which readers (by their index in the table) the daemon
// counted the frame as a use of its surface: only those may claim it.
//
// Release page. A reader claims frame S by storing S in a free slot of `held` (seq_cst) and then
// reading the entry's sequence again (seq_cst): S still there means the daemon will see the claim
// before it ends the use (it retires before it looks at the slots: seq_cst on both sides orders
// one before the other), anything else means the frame went and the slot is cleared again. The
// reader releases the frame by storing 0 in its slot, on any thread. After looking at every
// frame up to S it stores S in `seen`. The daemon ends a reader's use of a frame it counted when
// the frame is in no slot and either `seen` reached it or its entry was retired; it looks at each
// reader's page when it publishes, and while uses wait, a little later again. A frame never counted
// for a reader, or claimed again after its release, is not counted: only that reader's picture can
// change under it.
//
// A reader holds at most kHeldPerReader counted frames (its share: the library's queue of 8 and
// what an application keeps besides); the daemon counts no further frame for it until it releases.
// A slow reader skips frames; it never holds the others back.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace hostos::frames {

inline constexpr std::uint32_t kTableMagic = 0x46544231;  // "FTB1"
inline constexpr std::uint32_t kEntries = 16;
inline constexpr std::uint32_t kHeldPerReader = 16;
// Readers of one table; beyond it a reader gets its frames as messages.
inline constexpr std::uint32_t kReadersPerTable = 256;
inline constexpr std::uint32_t kReaderWords = kReadersPerTable / 64;

// A frame as the table holds it (plain values, copied in and out of the entry's words).
struct FrameRecord {
    std::uint64_t surface = 0;  // the daemon's key
    std::uint32_t width = 0, height = 0, bytesPerRow = 0, pixelFormat = 0;
    struct Time {
        std::int64_t value = 0;
        std::int32_t timescale = 0;
        std::uint32_t flags = 0;
        std::int64_t epoch = 0;
    } duration, presentation, decode;
    std::uint32_t discontinuity = 0;
    std::uint64_t hostTime = 0;
};

struct TableEntry {
    static constexpr std::size_t kWords = 14;
    std::atomic<std::uint64_t> sequence;  // 0 while the daemon writes the entry
    std::atomic<std::uint64_t> words[kWords];
    std::atomic<std::uint64_t> counted[kReaderWords];  // bit i: counted for reader i
};

struct Table {
    std::uint32_t magic;
    std::uint32_t entries;
    std::uint32_t heldPerReader;
    std::uint32_t readers;
    std::atomic<std::uint64_t> published;  // the last frame written; 0 for none
    TableEntry entry[kEntries];
};

struct ReleasePage {
    std::atomic<std::uint64_t> seen;
    std::atomic<std::uint64_t> held[kHeldPerReader];
};

// Both are mapped whole, one page each.
inline constexpr std::size_t kMappedSize = 4096;
static_assert(sizeof(Table) <= kMappedSize && sizeof(ReleasePage) <= kMappedSize);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "shared atomics must be lock-free");
static_assert((kEntries & (kEntries - 1)) == 0 && kReadersPerTable % 64 == 0);

inline void packRecord(const FrameRecord& r, std::uint64_t (&w)[TableEntry::kWords]) {
    const auto pair = [](std::uint32_t a, std::uint32_t b) { return std::uint64_t(a) << 32 | b; };
    w[0] = r.surface;
    w[1] = pair(r.width, r.height);
    w[2] = pair(r.bytesPerRow, r.pixelFormat);
    std::size_t i = 3;
    for (const FrameRecord::Time* t : {&r.duration, &r.presentation, &r.decode}) {
        w[i++] = std::uint64_t(t->value);
        w[i++] = pair(std::uint32_t(t->timescale), t->flags);
        w[i++] = std::uint64_t(t->epoch);
    }
    w[12] = r.discontinuity;
    w[13] = r.hostTime;
}

inline FrameRecord unpackRecord(const std::uint64_t (&w)[TableEntry::kWords]) {
    FrameRecord r;
    r.surface = w[0];
    r.width = std::uint32_t(w[1] >> 32), r.height = std::uint32_t(w[1]);
    r.bytesPerRow = std::uint32_t(w[2] >> 32), r.pixelFormat = std::uint32_t(w[2]);
    std::size_t i = 3;
    for (FrameRecord::Time* t : {&r.duration, &r.presentation, &r.decode}) {
        t->value = std::int64_t(w[i++]);
        t->timescale = std::int32_t(w[i] >> 32), t->flags = std::uint32_t(w[i]), ++i;
        t->epoch = std::int64_t(w[i++]);
    }
    r.discontinuity = std::uint32_t(w[12]);
    r.hostTime = w[13];
    return r;
}

}  // namespace hostos::frames
