// The camera host's frame tables: a source stream's frames reach the readers that started it
// through one table in shared memory per stream (hostos_internal/frame_table.h has the layout and
// the protocol of claims), not one message per reader per frame. Publishing a frame costs the
// daemon a look at each reader's release page and one byte into each reader's signal pipe.
//
// The surface registry stays the one account of uses: each frame the table counts for a reader is
// one delivery of its surface to that reader (SurfaceRegistry::delivered), and it ends
// (SurfaceRegistry::unused) when the reader's page shows the frame released or never claimed, so
// SurfaceFree still tells the creator that nobody else reads its surface. A surface the reader does
// not map yet goes to it once as FrameSurface, with its descriptor, before the frame that names it.
//
// Every reader's page is read as untrusted: the daemon compares what it finds with the frames it
// counted for that reader and with nothing else, so a page scribbled on, a reader that never
// releases (it holds at most frames::kHeldPerReader) or one that never looks costs only that
// reader its frames. The signal pipe's write end is the daemon's alone (a pipe, not an eventfd: no
// reader can make the daemon's end block, nor write into it).
//
// Loop thread only, like the camera host that owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "ObjectTable.h"
#include "Service.h"
#include "SurfaceRegistry.h"
#include "hostos_internal/frame_table.h"
#include "hostos_internal/surface_memory.h"
#include "hostos_ipc/Protocol.h"

namespace hostosd {

namespace frames = hostos::frames;

class FrameTables {
  public:
    // How long after a publish, with no further one, the pages are looked at again while uses wait
    // on them, so that a creator hears SurfaceFree also when no further frame comes.
    static constexpr std::chrono::milliseconds kSettleDelay{50};

    FrameTables(DaemonContext& context, SurfaceRegistry& surfaces)
        : ctx_(context), surfaces_(surfaces) {}
    ~FrameTables();
    FrameTables(const FrameTables&) = delete;
    FrameTables& operator=(const FrameTables&) = delete;

    // The reader started the source stream: its table is set up and sent (FrameTableOpen). The
    // descriptor the daemon keeps for it (its signal's write end) counts against the reader's
    // user's budget of descriptors while it lives. False when it cannot be (no memory, no
    // descriptors, no room in the budget, a full table): the reader gets Frame messages.
    bool open(PeerId reader, ObjectID stream);
    // The reader stopped the stream: its uses end, and it hears FrameTableClosed when `tell`.
    void close(PeerId reader, ObjectID stream, bool tell);
    bool reads(PeerId reader, ObjectID stream) const;

    // One frame of the stream to each reader of its table; readers that miss it (at their share,
    // or their FrameSurface dropped) are counted in `dropped`.
    void publish(ObjectID stream, const SurfaceRegistry::Hold& surface,
                 const hostos::ipc::proto::SendSample& m, std::map<PeerId, std::uint64_t>& dropped);

    void peerGone(PeerId peer);
    void streamsGone(const std::vector<ObjectID>& streams);

    // Frames counted for the reader on the stream and not ended yet (tests).
    std::size_t counted(PeerId reader, ObjectID stream) const;
    // Looks at every page now (tests; otherwise at publish and after kSettleDelay).
    void settleAll();

  private:
    struct Counted {
        std::uint64_t sequence;
        SurfaceRegistry::Key key;
    };
    struct Reader {
        std::uint32_t index = 0;
        hostos::UniqueMapping page;  // read-only here
        hostos::UniqueFD signal;     // the pipe's write end, non-blocking
        bool budgeted = false;       // `signal` counts against the budget of user `uid`
        uid_t uid = 0;
        std::deque<Counted> counted;
        const frames::ReleasePage* releases() const {
            return static_cast<const frames::ReleasePage*>(page.address());
        }
    };
    struct StreamTable {
        hostos::UniqueFD memory;
        hostos::UniqueMapping mapping;
        std::uint64_t sequence = 0;
        std::map<PeerId, Reader> readers;
        frames::Table* table() const { return static_cast<frames::Table*>(mapping.address()); }
    };

    static std::unique_ptr<StreamTable> makeTable();
    // Ends the reader's counted frames that its page shows released or never claimed (and with
    // `retired`, that frame when unclaimed: its entry is gone).
    void settle(PeerId id, Reader& r, std::uint64_t retired = 0);
    void endAll(PeerId id, Reader& r);
    // Ends its uses and gives its descriptor back to the budget.
    void drop(PeerId id, Reader& r);
    void armSettle();

    DaemonContext& ctx_;
    SurfaceRegistry& surfaces_;
    std::map<ObjectID, std::unique_ptr<StreamTable>> tables_;
    DaemonContext::TimerId settleTimer_ = 0;
};

}  // namespace hostosd
