// One source stream's frame table as this process reads it (hostos_internal/frame_table.h): the
// table the daemon writes (mapped read-only), this reader's release page (mapped writable, written
// by this process only) and the read end of its signal pipe. read() hands on every frame the daemon
// counted for this reader since the last call, in order, each claimed in the page; the release a
// frame comes with clears its claim, on any thread, once, when whatever was made of the frame goes.
// A frame that went before it was claimed (its entry reused), or for which no slot is free (the
// reader holds its share, frames::kHeldPerReader), is skipped.
//
// The connection's reader thread only; the releases run on any thread and keep the page mapped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "hostos_internal/frame_table.h"
#include "hostos_internal/surface_memory.h"
#include "hostos_ipc/Protocol.h"

namespace cmio::detail {

class FrameTableReader {
  public:
    using Deliver = std::function<void(const hostos::frames::FrameRecord& frame,
                                       std::function<void()> release)>;

    // The table FrameTableOpen brings, its three descriptors taken from m; null when they fail
    // their checks (sizes, seals, the layout's constants).
    static std::unique_ptr<FrameTableReader> open(const hostos::ipc::proto::FrameTableOpen& open,
                                                  hostos::ipc::Message& m);

    int signalFD() const { return signal_.get(); }
    // Empties the signal pipe and delivers the frames published for this reader since last time.
    void read(const Deliver& deliver);

  private:
    FrameTableReader() = default;
    const hostos::frames::Table* table() const {
        return static_cast<const hostos::frames::Table*>(table_.address());
    }

    hostos::UniqueMapping table_;
    std::shared_ptr<hostos::UniqueMapping> page_;  // shared with the releases of frames held
    hostos::UniqueFD signal_;
    std::uint32_t index_ = 0;
    std::uint64_t seen_ = 0;
};

}  // namespace cmio::detail
