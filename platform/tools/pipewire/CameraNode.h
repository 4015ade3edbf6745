// One camera published as one PipeWire Video/Source node, driven by the camera's own frames.
//
// The node is a driver: each frame that the platform delivers from the camera's source stream
// triggers one graph cycle, which hands the frame to PipeWire in one buffer stamped with the
// frame's presentation time. While PipeWire streams the node (some consumer is linked and running)
// the node is a reader of the camera like any other: it started the stream, and it stops it when
// the node leaves the streaming state. A consumer that keeps every buffer costs frames, never the
// camera's pace: a frame that finds no free buffer is dropped, and only the newest frame waits.
//
// Threads: everything here runs on the thread of the PipeWire loop the node was created with,
// except the platform's queue callback, which only signals that loop.
#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "hostos/media.h"
#include "pipewire/CameraSource.h"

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

class CameraNode {
  public:
    // Publishes `source` on `core` (loop: the loop `core` runs on); what happens to the node later
    // goes to `log`. None when the platform gives no buffer queue for the stream or PipeWire
    // refuses the stream, the reason in *why.
    static std::unique_ptr<CameraNode> create(pw_loop* loop, pw_core* core, CameraSource source,
                                              Log log, std::string* why);
    // Stops the camera if the node started it, withdraws the node and lets go of the queue; no
    // platform callback runs into the node afterwards.
    ~CameraNode();
    CameraNode(const CameraNode&) = delete;
    CameraNode& operator=(const CameraNode&) = delete;

    const CameraSource& source() const { return source_; }
    const NodeCounters& counters() const { return counters_; }
    // Yes while the camera's stream runs for this node.
    bool cameraStarted() const { return cameraStarted_; }

  private:
    struct Wake;
    CameraNode(pw_loop* loop, CameraSource source, Log log);

    bool connect(pw_core* core, std::string* why);
    void startCamera();
    void stopCamera();
    void takeFrames();
    void process();
    void formatChanged(const spa_pod* format);
    void stateChanged(pw_stream_state old, pw_stream_state state, const char* error);
    // Copies the frame's picture into the buffer; false when the picture does not fit.
    bool fill(pw_buffer* buffer, const cm::SampleBuffer& frame);

    pw_loop* const loop_;
    const CameraSource source_;
    const Log log_;
    std::unique_ptr<Wake> wake_;
    cm::SimpleQueue queue_;
    pw_stream* stream_ = nullptr;
    spa_hook streamListener_{};
    pw_stream_events streamEvents_{};
    cm::SampleBuffer pending_;  // the newest frame the graph has not taken yet
    std::uint32_t stride_ = 0;  // bytes per row of the negotiated buffers
    std::uint32_t sequence_ = 0;
    bool streaming_ = false;
    bool cameraStarted_ = false;
    NodeCounters counters_;
};

}  // namespace hostos::tools::pipewire
