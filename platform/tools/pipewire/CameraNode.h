// One camera published in PipeWire: a Device object and one Video/Source node per format family
// (FormatNode), driven by the camera's own frames.
//
// The nodes are drivers: each frame that the platform delivers from the camera's source stream
// triggers one graph cycle in every node that streams, which hands the frame to PipeWire in one
// buffer in the node's negotiated format. While PipeWire streams some node (a consumer is linked
// and running) the camera node is a reader of the camera like any other: it started the stream,
// and it stops it once no node has streamed for a second (PipeWire pauses a node for a moment
// when it links or unlinks one of several consumers). A consumer that keeps every buffer costs
// frames, never the camera's pace: a frame that finds no free buffer is dropped, and only the
// newest frame waits.
//
// Threads: everything here runs on the thread of the PipeWire loop the node was created with,
// except the platform's queue callback, which only signals that loop.
#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hostos/media.h"
#include "tools/pipewire/CameraSource.h"
#include "tools/pipewire/DeviceObject.h"
#include "tools/pipewire/FormatNode.h"

namespace hostos::tools::pipewire {

class CameraNode {
  public:
    // Publishes `source` on `core` (loop: the loop `core` runs on): the device, the camera node
    // (cameraNodeProfile) and the RGB node (rgbNodeProfile). What happens to them later goes to
    // `log`. None when the platform gives no buffer queue for the stream or PipeWire refuses a
    // stream, the reason in *why; a device PipeWire refuses is logged and left out.
    static std::unique_ptr<CameraNode> create(pw_loop* loop, pw_core* core, CameraSource source,
                                              Log log, std::string* why);
    // Stops the camera if the node started it, withdraws the node and lets go of the queue; no
    // platform callback runs into the node afterwards.
    ~CameraNode();
    CameraNode(const CameraNode&) = delete;
    CameraNode& operator=(const CameraNode&) = delete;

    const CameraSource& source() const { return source_; }
    // The counters of each node, by node name; `starts` counts under the camera node.
    std::map<std::string, NodeCounters> counters() const;
    // The node of this camera with PipeWire's global id `nodeId`; null when none is.
    const FormatNode* nodeOf(std::uint32_t nodeId) const;
    // Yes while the camera's stream runs for the nodes.
    bool cameraStarted() const { return cameraStarted_; }

  private:
    struct Wake;
    CameraNode(pw_loop* loop, CameraSource source, Log log);

    bool connect(pw_core* core, std::string* why);
    // Makes the nodes as nodes of `device` (SPA_ID_INVALID: none), once; a refusal goes to *why,
    // or to the log when why is null.
    bool publishNodes(pw_core* core, std::uint32_t device, std::string* why = nullptr);
    void startCamera();
    void stopCamera();
    void takeFrames();
    bool anyStreaming() const;
    // A node began or stopped streaming: the camera starts at once, and stops when no node has
    // streamed for a second (settle).
    void streamingChanged();
    void settle();
    // Writes the frame's picture into `to` in `format`; false when the picture does not fit.
    bool fill(const cm::SampleBuffer& frame, PixelFormat format, std::uint8_t* to,
              std::size_t capacity);

    pw_loop* const loop_;
    const CameraSource source_;
    const Log log_;
    std::unique_ptr<Wake> wake_;
    spa_source* settle_ = nullptr;
    cm::SimpleQueue queue_;
    std::unique_ptr<DeviceObject> device_;
    std::vector<std::unique_ptr<FormatNode>> nodes_;  // the camera node first
    bool cameraStarted_ = false;
    std::uint64_t starts_ = 0;
};

// The camera node: what browsers and conferencing programs find (media.role Camera), in the
// formats they all take: I420, NV12, YUY2, BGRA.
NodeProfile cameraNodeProfile(const CameraSource& source);
// Its RGB twin, for programs that want BGRx or their own RGB format: BGRA, BGRx.
NodeProfile rgbNodeProfile(const CameraSource& source);

}  // namespace hostos::tools::pipewire
