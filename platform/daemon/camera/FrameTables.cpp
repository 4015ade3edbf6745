// The camera host's frame tables: one shared table per source stream, one release page per reader.
#include "FrameTables.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>

namespace hostosd {

namespace proto = hostos::ipc::proto;

namespace {

// These seals fix the size of shared memory for good, so no process holding the descriptor can
// truncate it under a live mapping. F_SEAL_SEAL also bars later seals, so anything else a page
// needs must be added in the same call or before.
constexpr int kFixedSize = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

frames::FrameRecord recordOf(const proto::SendSample& m, SurfaceRegistry::Key key) {
    const auto time = [](const proto::WireTime& t) {
        return frames::FrameRecord::Time{t.value, t.timescale, t.flags, t.epoch};
    };
    frames::FrameRecord r;
    // The record names the surface by its registry key, the same key that publish counts against
    // each reader and settle later gives back.
    r.surface = key;
    r.width = m.sample.width;
    r.height = m.sample.height;
    r.bytesPerRow = m.sample.bytesPerRow;
    r.pixelFormat = m.sample.pixelFormat;
    r.duration = time(m.sample.duration);
    r.presentation = time(m.sample.presentation);
    r.decode = time(m.sample.decode);
    r.discontinuity = m.discontinuity;
    r.hostTime = m.hostTime;
    return r;
}

}  // namespace

FrameTables::~FrameTables() {
    // The timer's callback captures this, so it must not outlive the tables.
    if (settleTimer_ != 0) ctx_.cancelTimer(settleTimer_);
}

// Returns null when any step fails. The order matters: the writable mapping comes first, because
// F_SEAL_FUTURE_WRITE leaves existing mappings writable but refuses new ones. The memory is
// therefore created without seals and receives all of them in one call afterwards.
std::unique_ptr<FrameTables::StreamTable> FrameTables::makeTable() {
    auto t = std::make_unique<StreamTable>();
    t->memory = hostos::makeSharedPage("frame table", frames::kMappedSize, 0);
    if (!t->memory) return nullptr;
    t->mapping =
        hostos::UniqueMapping::map(t->memory.get(), frames::kMappedSize, PROT_READ | PROT_WRITE);
    if (!t->mapping) return nullptr;
    // From here on nobody maps it writable again: the daemon's mapping is the only writer.
    if (::fcntl(t->memory.get(), F_ADD_SEALS, F_SEAL_FUTURE_WRITE | kFixedSize) != 0)
        return nullptr;
    frames::Table* table = ::new (t->mapping.address()) frames::Table();
    table->magic = frames::kTableMagic;
    table->entries = frames::kEntries;
    table->heldPerReader = frames::kHeldPerReader;
    table->readers = frames::kReadersPerTable;
    return t;
}

// Sets up one reader: an index in the table, a release page the reader writes and the daemon only
// reads, and a pipe that wakes it. A reader that is already open gets true and no second message.
// Nothing enters t.readers until the message was sent or queued.
bool FrameTables::open(PeerId reader, ObjectID stream) {
    auto& slot = tables_[stream];
    if (!slot) slot = makeTable();
    if (!slot) {
        tables_.erase(stream);
        return false;
    }
    StreamTable& t = *slot;
    if (t.readers.count(reader) != 0) return true;
    // A table made just for this reader must not stay behind without readers when a later step
    // fails.
    const auto forget = [&] {
        if (t.readers.empty()) tables_.erase(stream);
        return false;
    };
    // The lowest index free.
    std::vector<bool> taken(frames::kReadersPerTable);
    // With indexes 0 and 2 taken, the new reader gets 1. The index selects the reader's bit in
    // each entry's counted words, so two readers of one table must never share it.
    for (const auto& [id, r] : t.readers) taken[r.index] = true;
    const auto free = std::find(taken.begin(), taken.end(), false);
    if (free == taken.end()) return forget();

    Reader r;
    r.index = std::uint32_t(free - taken.begin());
    hostos::UniqueFD page = hostos::makeSharedPage("release page", frames::kMappedSize, kFixedSize);
    if (!page) return forget();
    r.page = hostos::UniqueMapping::map(page.get(), frames::kMappedSize, PROT_READ);
    int ends[2];
    if (!r.page || ::pipe2(ends, O_CLOEXEC) != 0) return forget();
    hostos::UniqueFD readEnd(hostos::aboveStandardStreams(ends[0]));
    r.signal = hostos::UniqueFD(hostos::aboveStandardStreams(ends[1]));
    hostos::UniqueFD table = t.memory.duplicate();
    // The write end is non-blocking because publish writes to it on the loop thread, where a
    // reader that stops draining its pipe would otherwise stall the daemon.
    if (!readEnd || !r.signal || !table || ::fcntl(r.signal.get(), F_SETFL, O_NONBLOCK) != 0) {
        return forget();
    }
    const Peer* peer = ctx_.peer(reader);
    // The budget is charged as the last step before sending, so the failures above have nothing to
    // give back. The uid is kept in the reader because the peer can no longer be looked up once it
    // has left.
    if (peer == nullptr || !ctx_.takeDescriptor(reader, r.budgeted)) return forget();
    r.uid = peer->uid;
    ipc::Message m = proto::encode(proto::FrameTableOpen{stream, r.index, t.sequence});
    m.fds.push_back(std::move(table));
    m.fds.push_back(std::move(page));
    m.fds.push_back(std::move(readEnd));
    if (!ctx_.send(reader, std::move(m), Delivery::Reliable)) {
        drop(reader, r);
        return forget();
    }
    t.readers.emplace(reader, std::move(r));
    return true;
}

// Ends the reader's counted frames whether or not it still claims them, and frees the table with
// its last reader. With tell false the reader gets no message.
void FrameTables::close(PeerId reader, ObjectID stream, bool tell) {
    auto it = tables_.find(stream);
    if (it == tables_.end()) return;
    auto r = it->second->readers.find(reader);
    if (r == it->second->readers.end()) return;
    drop(reader, r->second);
    it->second->readers.erase(r);
    if (it->second->readers.empty()) tables_.erase(it);
    if (tell) ctx_.send(reader, proto::encode(proto::FrameTableClosed{stream}), Delivery::Reliable);
}

bool FrameTables::reads(PeerId reader, ObjectID stream) const {
    auto it = tables_.find(stream);
    return it != tables_.end() && it->second->readers.count(reader) != 0;
}

// Puts one frame into the stream's ring of entries and counts it for each reader that can take it;
// for every other reader, dropped goes up by one. Without a table it does nothing.
void FrameTables::publish(ObjectID stream, const SurfaceRegistry::Hold& surface,
                          const proto::SendSample& m, std::map<PeerId, std::uint64_t>& dropped) {
    auto it = tables_.find(stream);
    if (it == tables_.end()) return;
    StreamTable& t = *it->second;
    frames::Table* table = t.table();
    const std::uint64_t sequence = ++t.sequence;
    // The entry being reused held the frame kEntries earlier. If kEntries were 8, frame 11 would
    // go into entry 3 and retire frame 3.
    frames::TableEntry& e = table->entry[sequence % frames::kEntries];
    // Retired first: a claim of the frame it held is seen by the pages' reads below, or fails.
    e.sequence.store(0, std::memory_order_seq_cst);
    const std::uint64_t retired = sequence > frames::kEntries ? sequence - frames::kEntries : 0;
    for (auto& [id, r] : t.readers) settle(id, r, retired);

    std::uint64_t words[frames::TableEntry::kWords];
    frames::packRecord(recordOf(m, surface.key()), words);
    for (std::size_t i = 0; i < frames::TableEntry::kWords; ++i) {
        e.words[i].store(words[i], std::memory_order_relaxed);
    }
    std::uint64_t counted[frames::kReaderWords] = {};
    for (auto& [id, r] : t.readers) {
        // The settling above has already ended what it could, so a reader still at the limit has
        // that many frames claimed or not yet passed. It misses this one, which bounds the
        // surfaces it can keep in use.
        if (r.counted.size() >= frames::kHeldPerReader) {
            ++dropped[id];
            continue;
        }
        ipc::UniqueFd fd;
        const proto::Sample out = surfaces_.outgoing(id, surface, m.sample, &fd);
        if (out.hasFd) {
            ipc::Message msg = proto::encode(proto::FrameSurface{stream, out});
            msg.fds.push_back(std::move(fd));
            // A descriptor goes out before the entry is published. If the backed-up socket drops
            // it, the frame is neither marked delivered nor counted, since the reader could not
            // map the surface.
            if (!ctx_.send(id, std::move(msg), Delivery::Droppable)) {
                ++dropped[id];
                continue;
            }
        }
        surfaces_.delivered(id, surface, out.hasFd);
        r.counted.push_back(Counted{sequence, surface.key()});
        // Index 70 is bit 6 of word 1.
        counted[r.index / 64] |= std::uint64_t(1) << (r.index % 64);
    }
    for (std::size_t i = 0; i < frames::kReaderWords; ++i) {
        e.counted[i].store(counted[i], std::memory_order_relaxed);
    }
    // Stored last with release order, so a reader that loads this number with acquire order also
    // sees the words and counted bits written before it.
    e.sequence.store(sequence, std::memory_order_release);
    table->published.store(sequence, std::memory_order_release);
    for (auto& [id, r] : t.readers) {
        if ((counted[r.index / 64] >> (r.index % 64) & 1) == 0) continue;
        const char one = 1;
        (void)!::write(r.signal.get(), &one, 1);  // a full pipe: the reader has a wake waiting
    }
    // The pages were just looked at: the next look is due kSettleDelay after this one, so that
    // while frames come the loop wakes for them alone.
    if (settleTimer_ != 0) ctx_.cancelTimer(std::exchange(settleTimer_, 0));
    armSettle();
}

// Gives back the use of each frame the reader can no longer need: one it does not claim and has
// either passed or lost to a newer frame. With retired 3, seen 5 and a claim on 4, counted frames
// 3 and 5 end, while 4 and 6 stay. Values from the page are only compared, so a wrong one affects
// just this reader's own frames.
void FrameTables::settle(PeerId id, Reader& r, std::uint64_t retired) {
    if (r.counted.empty()) return;
    const frames::ReleasePage* page = r.releases();
    // `seen` before the slots: a claim precedes the reader's `seen` past it.
    const std::uint64_t seen = page->seen.load(std::memory_order_seq_cst);
    std::uint64_t held[frames::kHeldPerReader];
    for (std::size_t i = 0; i < frames::kHeldPerReader; ++i) {
        held[i] = page->held[i].load(std::memory_order_seq_cst);
    }
    for (auto c = r.counted.begin(); c != r.counted.end();) {
        const bool claimed =
            std::find(std::begin(held), std::end(held), c->sequence) != std::end(held);
        if (claimed || (c->sequence > seen && c->sequence > retired)) {
            ++c;
            continue;
        }
        surfaces_.unused(id, c->key, 1);
        c = r.counted.erase(c);
    }
}

void FrameTables::endAll(PeerId id, Reader& r) {
    for (const Counted& c : r.counted) surfaces_.unused(id, c.key, 1);
    r.counted.clear();
}

// Leaves erasing the reader to the caller. Clearing budgeted keeps the descriptor from being given
// back twice, and a reader whose descriptor was not counted gives back none.
void FrameTables::drop(PeerId id, Reader& r) {
    endAll(id, r);
    if (std::exchange(r.budgeted, false)) ctx_.giveBackDescriptor(r.uid);
}

void FrameTables::settleAll() {
    for (auto& [stream, t] : tables_) {
        // Frames up to this number have had their entries overwritten; with 8 entries and sequence
        // 11, those are frames 1 to 3.
        const std::uint64_t retired =
            t->sequence > frames::kEntries ? t->sequence - frames::kEntries : 0;
        for (auto& [id, r] : t->readers) settle(id, r, retired);
    }
}

// Release pages do not wake the daemon, so a timer looks at them when no new frame does. It runs
// only while some reader has counted frames, and one timer serves all tables.
void FrameTables::armSettle() {
    if (settleTimer_ != 0) return;
    bool waiting = false;
    for (const auto& [stream, t] : tables_) {
        for (const auto& [id, r] : t->readers) waiting = waiting || !r.counted.empty();
    }
    if (!waiting) return;
    settleTimer_ = ctx_.addTimer(kSettleDelay, [this] {
        // Cleared first, because armSettle does nothing while an id is set.
        settleTimer_ = 0;
        settleAll();
        armSettle();
    });
}

void FrameTables::peerGone(PeerId peer) {
    for (auto it = tables_.begin(); it != tables_.end();) {
        auto r = it->second->readers.find(peer);
        if (r != it->second->readers.end()) {
            drop(peer, r->second);
            it->second->readers.erase(r);
        }
        it = it->second->readers.empty() ? tables_.erase(it) : std::next(it);
    }
}

// Readers are dropped together with the table, and no FrameTableClosed is sent from here.
void FrameTables::streamsGone(const std::vector<ObjectID>& streams) {
    for (ObjectID stream : streams) {
        auto it = tables_.find(stream);
        if (it == tables_.end()) continue;
        for (auto& [id, r] : it->second->readers) drop(id, r);
        tables_.erase(it);
    }
}

// The count is as of the last settle, so it can include frames the reader has released since.
std::size_t FrameTables::counted(PeerId reader, ObjectID stream) const {
    auto it = tables_.find(stream);
    if (it == tables_.end()) return 0;
    auto r = it->second->readers.find(reader);
    return r == it->second->readers.end() ? 0 : r->second.counted.size();
}

}  // namespace hostosd
