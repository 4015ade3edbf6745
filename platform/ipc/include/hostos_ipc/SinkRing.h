// A sink ring: one writer's queue into one sink stream, in two shared pages and two eventfds, so
// that an enqueue and its take cost no message and no daemon wake-up. The daemon makes both pages
// (sealed memfds of kPageSize), hands each side its own page read-write and the other's read-only
// (from a read-only descriptor, so that it cannot be mapped writable), maps both read-only itself,
// and names the ring's slots (RingBind, RingSlot).
//
// Slots are the writer's surfaces: slot i names one surface for the ring's life, bound through the
// daemon, which checks it as it checks any surface a sample brings and tells the camera its key
// (and descriptor). After that an enqueue names the slot.
//
// The contract, each page written by its one side only:
//   writer  enqueue: only of a slot whose surface is free (its pool's word, from SurfaceFree);
//           entries[head % kEntries] = {slot, sequence, timing}; enqueued[slot] += 1; head += 1
//           (release); signal the enqueue eventfd. At most kEntries entries past the camera's tail.
//   camera  take: while tail < head (acquire) and a consume waits: read entries[tail % kEntries],
//           check it (slot < kSlots and bound); taking = tail + 1, then read withdrawn (both
//           sequentially consistent): withdrawn > tail means skip it (skipped[slot] += 1), else
//           taken[slot] += 1 (release) before the surface is read; once the consume has the buffer,
//           tail += 1 (release) and signal the taken eventfd. A take is one use of the slot's surface by the camera, given back with
//           SurfaceUnused like a delivered one.
//   writer  dequeue of the oldest entry k not taken: withdrawn = k + 1, then read taking (both
//           sequentially consistent): taking <= k means the camera will skip it and the buffer is
//           the writer's again; otherwise the camera has it.
//   daemon  before it decides anything of a bound surface (its creator's SurfaceFree, a use the
//           camera names or gives back), counts the camera's takes of its slot since it last
//           looked as the camera's uses of it, and holds the surface as in use while
//           enqueued[slot] != taken[slot] (an entry names it that the camera has not taken).
// So the daemon's word that nobody uses a surface covers every take the camera made or can still
// make of it, and the writer writes a surface again only on that word, as without a ring.
//
// Every value read from the other side's page is untrusted: indices are bounds-checked, counters
// only ever compared, a head more than kEntries past the tail is the writer's fault and ends the
// ring for that writer's stream only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace hostos::ipc::ring {

// Surfaces one ring can name, and entries enqueued and not taken.
inline constexpr std::uint32_t kSlots = 16;
inline constexpr std::uint32_t kEntries = 8;
inline constexpr std::size_t kPageSize = 4096;
// Consumed.status for a consume of a writer whose queue runs in a ring: the extension's library
// takes from the ring instead.
inline constexpr std::int32_t kConsumeInRing = 0x52494e47;  // 'RING'

struct Time {
    std::atomic<std::int64_t> value;
    std::atomic<std::int32_t> timescale;
    std::atomic<std::uint32_t> flags;
    std::atomic<std::int64_t> epoch;
};

struct Entry {
    std::atomic<std::uint32_t> slot;
    std::atomic<std::uint32_t> discontinuity;
    std::atomic<std::uint64_t> sequence;
    Time duration, presentation, decode;
};

// Written by the writer only.
struct WriterPage {
    std::atomic<std::uint64_t> head;       // entries enqueued so far
    std::atomic<std::uint64_t> withdrawn;  // entries below it are taken back unless taken
    std::atomic<std::uint64_t> enqueued[kSlots];
    Entry entries[kEntries];
};

// Written by the camera only.
struct CameraPage {
    std::atomic<std::uint64_t> tail;    // entries settled (taken or skipped) so far
    std::atomic<std::uint64_t> taking;  // the entry being settled, plus one
    std::atomic<std::uint64_t> taken[kSlots];
    std::atomic<std::uint64_t> skipped[kSlots];
};

static_assert(sizeof(WriterPage) <= kPageSize && sizeof(CameraPage) <= kPageSize);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free &&
              std::atomic<std::uint32_t>::is_always_lock_free);

}  // namespace hostos::ipc::ring
