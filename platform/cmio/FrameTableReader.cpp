// A source stream's frame table, read and claimed by this process.
#include "FrameTableReader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace cmio::detail {

namespace frames = hostos::frames;

// Checks the count and the reader index before taking anything, so a message failing either keeps
// its descriptors. From then on the locals own them, and a later failure closes all three.
std::unique_ptr<FrameTableReader> FrameTableReader::open(
    const hostos::ipc::proto::FrameTableOpen& open, hostos::ipc::Message& m) {
    if (m.fds.size() != 3 || open.reader >= frames::kReadersPerTable) return nullptr;
    hostos::UniqueFD table = std::move(m.fds[0]), page = std::move(m.fds[1]),
                     signal = std::move(m.fds[2]);
    m.fds.clear();
    // Sizes are settled before mapping, because touching a mapping past the end of its memory
    // raises SIGBUS. The pipe must not block, since read() drains it until it comes up short.
    if (!hostos::isFixedSizeMemory(table.get(), frames::kMappedSize) ||
        !hostos::isFixedSizeMemory(page.get(), frames::kMappedSize) ||
        ::fcntl(signal.get(), F_SETFL, O_NONBLOCK) != 0) {
        return nullptr;
    }
    std::unique_ptr<FrameTableReader> r(new FrameTableReader());
    r->table_ = hostos::UniqueMapping::map(table.get(), frames::kMappedSize, PROT_READ);
    r->page_ = std::make_shared<hostos::UniqueMapping>(
        hostos::UniqueMapping::map(page.get(), frames::kMappedSize, PROT_READ | PROT_WRITE));
    if (!r->table_ || !*r->page_) return nullptr;
    const frames::Table* t = r->table();
    if (t->magic != frames::kTableMagic || t->entries != frames::kEntries ||
        t->heldPerReader != frames::kHeldPerReader || t->readers != frames::kReadersPerTable) {
        return nullptr;
    }
    r->signal_ = std::move(signal);
    r->index_ = open.reader;
    // Frames up to open.from count as seen, so the first read() starts at open.from + 1.
    r->seen_ = open.from;
    static_cast<frames::ReleasePage*>(r->page_->address())
        ->seen.store(open.from, std::memory_order_seq_cst);
    return r;
}

void FrameTableReader::read(const Deliver& deliver) {
    char drained[256];
    // A full buffer may mean more bytes wait; a short read or an error ends the loop. Draining
    // comes before loading published, so a signal arriving later stays in the pipe and wakes the
    // reader again.
    while (::read(signal_.get(), drained, sizeof drained) == ssize_t(sizeof drained)) {
    }
    const frames::Table* t = table();
    const std::uint64_t published = t->published.load(std::memory_order_acquire);
    if (published <= seen_) return;
    auto* page = static_cast<frames::ReleasePage*>(page_->address());
    std::uint64_t first = seen_ + 1;
    // Older entries have been overwritten. With 8 entries, seen_ 5 and published 20, reading
    // starts at 13, not 6. The test keeps the unsigned subtraction from wrapping.
    if (published >= frames::kEntries) first = std::max(first, published - frames::kEntries + 1);
    const std::size_t word = index_ / 64;
    const std::uint64_t bit = std::uint64_t(1) << (index_ % 64);
    for (std::uint64_t s = first; s <= published; ++s) {
        const frames::TableEntry& e = t->entry[s % frames::kEntries];
        if (e.sequence.load(std::memory_order_acquire) != s) continue;
        // Acquire loads keep the second look at the sequence after every word read (a fence would
        // do the same on fewer instructions, but the thread sanitizer cannot follow fences).
        std::uint64_t words[frames::TableEntry::kWords];
        for (std::size_t i = 0; i < frames::TableEntry::kWords; ++i) {
            words[i] = e.words[i].load(std::memory_order_acquire);
        }
        const bool mine = (e.counted[word].load(std::memory_order_acquire) & bit) != 0;
        // Rewritten meanwhile, or not counted for this reader.
        if (e.sequence.load(std::memory_order_relaxed) != s || !mine) continue;
        std::size_t slot = 0;
        while (slot < frames::kHeldPerReader &&
               page->held[slot].load(std::memory_order_relaxed) != 0) {
            ++slot;
        }
        if (slot == frames::kHeldPerReader) continue;  // at its share: skipped
        // The claim is stored before the sequence is checked again, both seq_cst, so the two
        // cannot be reordered: an entry still holding s here was not reused before the claim
        // stood.
        page->held[slot].store(s, std::memory_order_seq_cst);
        if (e.sequence.load(std::memory_order_seq_cst) != s) {
            page->held[slot].store(0, std::memory_order_seq_cst);  // gone before the claim
            continue;
        }
        // Clears the slot only while it still holds s, so a repeated release cannot drop a later
        // frame's claim.
        deliver(frames::unpackRecord(words), [keep = page_, page, slot, s] {
            std::uint64_t claimed = s;
            page->held[slot].compare_exchange_strong(claimed, 0, std::memory_order_seq_cst);
        });
    }
    // Moves past skipped frames too, so they are not tried again.
    seen_ = published;
    page->seen.store(published, std::memory_order_seq_cst);
}

}  // namespace cmio::detail
