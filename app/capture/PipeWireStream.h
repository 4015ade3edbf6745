// Reading one PipeWire video node, for cameras that only PipeWire can reach (libav has no PipeWire
// input): the node's newest picture in a packed pixel format that libav's scaler converts to BGRA.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::capture {

// One picture as the node sent it, rows `stride` bytes apart.
struct PipeWireFrame {
    int width = 0;
    int height = 0;
    int stride = 0;
    std::string pixelFormat;  // libav's name: "bgra", "bgr0", "rgba", "rgb0", "argb", "0rgb",
                              // "yuyv422" or "uyvy422"
    std::vector<std::uint8_t> pixels;  // height * stride bytes
    std::uint64_t sequence = 0;        // counts the pictures the node has sent, from 1
};

// Owned and read by one thread (the application's capture thread); PipeWire's loop runs on a
// thread of its own, which only keeps the newest picture for next(). Destroying it stops that
// thread and disconnects.
class PipeWireStream {
  public:
    // Connects to the PipeWire daemon that the environment names and links a stream to the node
    // `target` (its node.name or object.serial), never to another node in its place. None, with
    // the reason in *why, when PipeWire does not answer.
    static std::unique_ptr<PipeWireStream> open(const std::string& target, std::string* why);
    // The same on the PipeWire remote `pipeWireFd` (taken over, also on failure), reading the node
    // whose id is `node`: what the screen-cast portal hands out.
    static std::unique_ptr<PipeWireStream> openRemote(int pipeWireFd, std::uint32_t node,
                                                      std::string* why);
    ~PipeWireStream();
    PipeWireStream(const PipeWireStream&) = delete;
    PipeWireStream& operator=(const PipeWireStream&) = delete;

    enum class Result {
        Picture,  // `into` holds a picture newer than the last one returned
        Waiting,  // none came within the wait
        Ended,    // the node went away, refused every format or PipeWire did; error() says why
    };
    // Waits up to `wait` for a picture newer than the last one returned. Pictures that came in the
    // meantime are dropped: a camera is live, the newest is the one to show. A target that is never
    // linked (no such node) gives Waiting for as long as it is asked: the caller decides when to
    // give up.
    Result next(PipeWireFrame* into, std::chrono::milliseconds wait);
    std::string error() const;

  private:
    struct Connection;
    PipeWireStream();
    static std::unique_ptr<PipeWireStream> connect(int fd, const std::string& target,
                                                   std::uint32_t node, std::string* why);

    std::unique_ptr<Connection> connection_;
};

}  // namespace orvane::capture
