// The surfaces this process sent to the daemon over one connection, so that a surface's descriptor
// goes once and a release always precedes a re-send.
//
// Guarded by the connection's send lock: used by whichever thread sends, one at a time; onGone runs
// on whatever thread lets a surface go.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "hostos/media.h"
#include "hostos_internal/surface.h"
#include "hostos_ipc/Protocol.h"

namespace cmio::detail {

namespace ipc = hostos::ipc;
namespace proto = hostos::ipc::proto;

cm::Time fromWire(const proto::WireTime& t);
proto::WireTime toWire(const cm::Time& t);

class SurfaceSender {
  public:
    static constexpr std::size_t kLimit = 64;
    explicit SurfaceSender(std::uint64_t connection) : connection_(connection) {}
    // Describes the sample buffer's picture: a surface received over this connection by the
    // daemon's key; one of this process's by its own number, with its memfd attached to m when the
    // daemon does not have it yet (sealing it for sharing first). False when it cannot be sent.
    bool encode(const cm::SampleBuffer& buffer, proto::Sample& out, ipc::Message& m);
    // Surfaces whose buffers died or that fell out of the table: the daemon is told before the
    // message that is being built (collected by encode, sent by the connection).
    std::vector<std::uint64_t> takeReleased();
    // The surface `id` of this process is gone: true when the daemon has to hear it (it was in the
    // table), which it then no longer is.
    bool forget(std::uint64_t id);
    // Runs (any thread) when a surface this table sent goes; set once, before any send.
    std::function<void(std::uint64_t id)> onGone;

  private:
    struct Entry {
        std::weak_ptr<const cv::detail::SurfaceMemory> memory;  // expires when this process let go
        std::list<std::uint64_t>::iterator order;
    };
    const std::uint64_t connection_;
    std::map<std::uint64_t, Entry> sent_;
    std::list<std::uint64_t> order_;  // oldest first
    std::vector<std::uint64_t> released_;
};

}  // namespace cmio::detail
