// One PipeWire Video/Source node of a camera, for one family of pixel formats: its properties,
// the negotiation of one of its formats, and each frame written into a PipeWire buffer in that
// format.
//
// The node is a driver: the camera's frames pace it. Its owner (CameraNode) hands it each new
// frame while it streams; one graph cycle then writes the newest frame into one buffer, stamped
// with the frame's presentation time. A frame that finds no free buffer is dropped.
//
// Threads: the thread of the PipeWire loop of `core`, like its owner.
#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hostos/media.h"
#include "tools/pipewire/CameraSource.h"
#include "tools/pipewire/PixelFormat.h"

namespace hostos::tools::pipewire {

using Log = std::function<void(const std::string&)>;

struct NodeCounters {
    std::uint64_t received = 0;    // frames taken from the camera
    std::uint64_t sent = 0;        // frames handed to PipeWire
    std::uint64_t noBuffer = 0;    // dropped: every buffer was held by consumers
    std::uint64_t superseded = 0;  // dropped: a newer frame came before the graph took it
    std::uint64_t unfit = 0;       // dropped: the picture did not fit the negotiated buffers
    std::uint64_t starts = 0;      // times the camera's stream was started for PipeWire
};

// What one node of a camera is.
struct NodeProfile {
    std::string name;                  // node.name
    std::string description;           // node.description and node.nick
    std::string objectPath;            // object.path
    std::vector<PixelFormat> formats;  // offered, the preferred first
    bool cameraRole = false;           // media.role Camera (browsers find the node)
    int priority = 0;                  // priority.session
};

class FormatNode {
  public:
    // Writes the picture of `frame` into `to` (capacity bytes) in `format`; false when the picture
    // does not fit. Given by the owner, which knows how a frame's picture is reached.
    using Fill = std::function<bool(const cm::SampleBuffer& frame, PixelFormat format,
                                    std::uint8_t* to, std::size_t capacity)>;

    // Publishes the node on `core` as a node of the Device object `device` (SPA_ID_INVALID:
    // none); `changed` is called whenever streaming() changes. None when PipeWire refuses the
    // stream, the reason in *why.
    static std::unique_ptr<FormatNode> create(pw_core* core, std::uint32_t device,
                                              const CameraSource& source, NodeProfile profile,
                                              Log log, Fill fill, std::function<void()> changed,
                                              std::string* why);
    // Withdraws the node; no callback runs afterwards.
    ~FormatNode();
    FormatNode(const FormatNode&) = delete;
    FormatNode& operator=(const FormatNode&) = delete;

    const NodeProfile& profile() const { return profile_; }
    // The node's global id in PipeWire; SPA_ID_INVALID until PipeWire made it.
    std::uint32_t nodeId() const { return pw_stream_get_node_id(stream_); }
    const NodeCounters& counters() const { return counters_; }
    // Yes while some consumer is linked and running.
    bool streaming() const { return streaming_; }
    // The format negotiated last: the one every consumer gets while streaming().
    PixelFormat format() const { return format_; }
    // The newest frame of the camera: the next cycle writes it (and not an older one).
    void offer(cm::SampleBuffer frame);
    // Runs a graph cycle for the offered frame now, when the node drives its graph.
    void cycle();
    // Forgets a frame not yet written.
    void drop() { pending_.reset(); }

  private:
    FormatNode(const CameraSource& source, NodeProfile profile, Log log, Fill fill,
               std::function<void()> changed);
    bool connect(pw_core* core, std::uint32_t device, std::string* why);
    void process();
    void formatChanged(const spa_pod* format);
    void stateChanged(pw_stream_state old, pw_stream_state state, const char* error);

    const CameraSource& source_;  // the owner's, which outlives the node
    const NodeProfile profile_;
    const Log log_;
    const Fill fill_;
    const std::function<void()> changed_;
    pw_stream* stream_ = nullptr;
    spa_hook streamListener_{};
    pw_stream_events streamEvents_{};
    cm::SampleBuffer pending_;                // the newest frame the graph has not taken yet
    PixelFormat format_ = PixelFormat::BGRA;  // the negotiated one
    std::size_t frameSize_ = 0;               // bytes of one frame in it
    std::uint32_t stride_ = 0;                // bytes per row of its first plane
    std::uint32_t sequence_ = 0;
    bool streaming_ = false;
    NodeCounters counters_;
};

}  // namespace hostos::tools::pipewire
