// A PipeWire video node (a camera only PipeWire reaches, or the monitor a screen-cast portal
// shares): its newest picture fitted and turned into the frame on every tick. A node that sends
// fewer than 30 pictures a second has its last picture repeated; one that goes away fails, with
// words, and gives nothing further.
#pragma once

#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/capture/PipeWireStream.h"
#include "app/core/FilePictureSource.h"
#include "frames/LibAv.h"
#include "frames/PictureFitter.h"

namespace orvane::app {

// A PipeWire remote that the screen-cast portal handed out, with the node to read on it. The
// remote carries one connection (PipeWire's protocol has one client per socket), so one source
// takes it; a source opened again needs another share from the portal. Any thread.
class PipeWireRemote {
  public:
    PipeWireRemote(int fd, std::uint32_t node) : fd_(fd), node_(node) {}
    ~PipeWireRemote();
    PipeWireRemote(const PipeWireRemote&) = delete;
    PipeWireRemote& operator=(const PipeWireRemote&) = delete;
    // The descriptor, owned by the caller from now on; -1 once taken.
    int take() { return fd_.exchange(-1); }
    std::uint32_t node() const { return node_; }

  private:
    std::atomic<int> fd_;
    std::uint32_t node_;
};

// One thread: the streaming worker's, which creates it and calls next() once per tick. next()
// never waits for PipeWire; pictures arrive on PipeWire's own thread inside the stream.
class PipeWirePictureSource final : public PictureSource {
  public:
    // The node `target` (node.name or object.serial) of the session the environment names.
    static std::unique_ptr<PipeWirePictureSource> open(const std::string& target,
                                                       const QString& name,
                                                       const PictureOptions& options,
                                                       QString* error);
    // Node `node` on the remote `pipeWireFd` (taken over, also on failure): a portal's share.
    static std::unique_ptr<PipeWirePictureSource> openRemote(int pipeWireFd, std::uint32_t node,
                                                             const QString& name,
                                                             const PictureOptions& options,
                                                             QString* error);
    // Ticks without any picture before a node that never sends one (never linked, refusing every
    // format without saying so) counts as failed: 10 s at 30 ticks a second.
    static constexpr int kFirstPictureTicks = 300;

    // The framing for the pictures from now on; the stream stays connected.
    void setOptions(const PictureOptions& options);

    bool next(std::span<std::uint8_t> picture) override;
    void invalidate() override;
    QString error() const override { return error_; }

  private:
    PipeWirePictureSource(std::unique_ptr<capture::PipeWireStream> stream, QString name,
                          const PictureOptions& options);
    static std::unique_ptr<PipeWirePictureSource> made(
        std::unique_ptr<capture::PipeWireStream> stream, const std::string& why,
        const QString& name, const PictureOptions& options, QString* error);
    // Fits the newest picture into `picture`.
    bool fit(std::span<std::uint8_t> picture);
    void fail(const QString& why);

    std::unique_ptr<capture::PipeWireStream> stream_;
    QString name_;
    frames::PictureFitter fitter_;
    capture::PipeWireFrame frame_;  // the newest picture, which wrapped_ points into
    frames::av::Frame wrapped_;
    bool pictured_ = false;                      // frame_ holds a picture
    const std::uint8_t* paintedInto_ = nullptr;  // the buffer that shows it, framed as set
    int waited_ = 0;                             // ticks before the first picture
    bool failed_ = false;
    QString error_;
};

}  // namespace orvane::app
