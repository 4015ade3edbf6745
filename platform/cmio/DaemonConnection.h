// The process's one connection to the platform daemon, shared by the camera hardware interface
// (client side) and the camera-extension host (service side).
//
// Threads: one reader thread per connection receives every message. Replies go to the call that
// waits for them (its handler runs on the reader thread); events go to the listener of their range
// (listen: the client events to the client side, host calls to the service side), also on the
// reader thread. Any thread may
// send; sends are serialised by one lock, which also guards the table of surfaces already sent, so
// a surface's descriptor goes to the daemon once and a release always precedes a re-send.
//
// Surfaces sent are kept by SurfaceSender, surfaces received by SurfaceReceiver. The end of a use
// of a received surface reaches the daemon (SurfaceUnused), which is what lets the surface's
// creator write it again: at the latest with the end of a use of another surface, with the next
// message this process sends, once 8 uses of the same surface wait, or after 100 ms without a
// message.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FrameTableReader.h"
#include "SurfaceReceiver.h"
#include "SurfaceSender.h"
#include "hostos/media.h"
#include "hostos_internal/surface.h"
#include "hostos_ipc/Protocol.h"
#include "hostos_ipc/Socket.h"

namespace cmio::detail {

namespace ipc = hostos::ipc;
namespace proto = hostos::ipc::proto;

class DaemonConnection : public std::enable_shared_from_this<DaemonConnection> {
  public:
    // A part of the library that hears a range of events (reader thread).
    class Listener {
      public:
        virtual void event(DaemonConnection& connection, ipc::Message& m) = 0;
        // The connection broke; nothing more comes over it.
        virtual void connectionLost(DaemonConnection& connection) = 0;
        // A frame of a source stream from its frame table (the client side only).
        virtual void tableFrame(DaemonConnection&, std::uint32_t /*stream*/, cm::SampleBuffer) {}

      protected:
        ~Listener() = default;
    };
    // Any thread, once per range, before the first request that can bring such events: the
    // listener of proto::kClientEvents or proto::kHostCalls, for every connection of the process.
    // It lives as long as the process.
    static void listen(proto::TypeRange range, Listener* listener);

    // Reader thread; null when no reply will come (the connection broke).
    using ReplyHandler = std::function<void(ipc::Message* reply)>;
    // Builds the message to send under the send lock; false abandons the send.
    using Builder = std::function<bool(ipc::Message& m, SurfaceSender& surfaces)>;

    // The live connection, connecting (or reconnecting after the daemon went away, or when
    // HOSTOS_RUNTIME_DIR changed) as needed. Null when no daemon answers.
    static std::shared_ptr<DaemonConnection> get();
    ~DaemonConnection();

    bool alive() const { return alive_.load(); }
    std::uint32_t nextRequest() { return nextRequest_.fetch_add(1) + 1; }

    // Sends a message. With a handler, the reply of type replyType whose first field is `request`
    // goes to it. False (and the handler never called) when nothing was sent.
    bool send(const Builder& build, std::uint32_t request = 0, std::uint32_t replyType = 0,
              ReplyHandler handler = {});
    bool post(ipc::Message m);
    // Sends and waits for the reply, at most the call timeout (HOSTOS_CALL_TIMEOUT_MS, default
    // 10 s). onReader runs on the reader thread with the reply before the caller wakes. None when
    // the connection broke or timed out, and at once when called on the reader thread itself (a
    // callback must not wait for the thread that runs it).
    std::optional<ipc::Message> call(const Builder& build, std::uint32_t request,
                                     std::uint32_t replyType,
                                     std::function<void(ipc::Message&)> onReader = {});
    std::optional<ipc::Message> call(ipc::Message m, std::uint32_t request, std::uint32_t replyType,
                                     std::function<void(ipc::Message&)> onReader = {});

    bool onReaderThread() const { return std::this_thread::get_id() == readerId_.load(); }

    // Reader thread only: the sample buffer a message describes, its picture mapped from the
    // descriptor in m (taken from it) or from the surface this process already holds. None when
    // the daemon names a surface this process does not hold or the memory fails its checks.
    cm::SampleBuffer sampleFromWire(const proto::Sample& s, ipc::Message& m);
    // Reader thread only: the surface a message names kept mapped, without a use (a ring's slot).
    std::optional<KeptSurface> keepFromWire(const proto::Sample& s, ipc::Message& m) {
        return receiver_.keep(s, m);
    }
    // What names this connection as the origin of surfaces and the carrier of the process's own.
    std::uint64_t serial() const { return serial_; }

    // Reader thread only: the frame table of a source stream this process started (FrameTableOpen),
    // which the reader thread watches from now on, handing its frames to the client listener
    // (tableFrame) on the same thread, after every message that came before them; its end
    // (FrameTableClosed); a surface its frames name (FrameSurface), kept without a use.
    void openFrameTable(const proto::FrameTableOpen& open, ipc::Message& m);
    void closeFrameTable(std::uint32_t stream) { tables_.erase(stream); }
    void keepSurface(const proto::Sample& s, ipc::Message& m) { (void)receiver_.keep(s, m); }

    // Surface descriptors received over this process's connections (for tests).
    static std::uint64_t receivedSurfaceCount();

    // Any thread: this process's buffers over the received surface `key` are gone after `uses`
    // deliveries. Nothing when the connection broke meanwhile (its daemon forgot them anyway).
    void giveBack(std::uint64_t key, std::uint32_t uses);
    // Any thread: a surface of this process that the daemon knows is gone.
    void surfaceGone(std::uint64_t id);

  private:
    DaemonConnection();
    void flushGivenBack();
    bool open(const std::string& path);
    void readLoop();
    // Receives one message and hands it on; false when the connection ends. With `ifAny`, *none
    // tells that nothing waited.
    bool receiveOne(bool ifAny, bool* none);
    void readTables(const std::vector<std::uint32_t>& streams);
    // Hands a message to what waits for it; false for one the daemon never sends this way (an
    // unlisted type, a request, a malformed payload).
    bool dispatch(ipc::Message& m);
    bool answered(ipc::Message& m, std::uint32_t request);
    void fail();

    std::string path_;
    ipc::UniqueFd socket_;
    std::atomic<bool> alive_{false};
    std::atomic<std::uint32_t> nextRequest_{0};
    std::atomic<std::thread::id> readerId_{};

    const std::uint64_t serial_;  // names this connection as the origin of surfaces received
    std::mutex sendMutex_;
    SurfaceSender surfaces_;  // guarded by sendMutex_
    std::mutex givenBackMutex_;
    std::vector<proto::SurfaceUnused> givenBack_;  // guarded by givenBackMutex_; sent after a send
    std::vector<std::uint64_t> gone_;              // guarded by givenBackMutex_; likewise
    bool idle_ = false;      // guarded by givenBackMutex_: the reader thread waits with no timeout
    hostos::UniqueFD wake_;  // eventfd that wakes the reader thread for a batch to start
    static constexpr std::size_t kGiveBackBatch = 8;
    static constexpr std::chrono::milliseconds kGiveBackDelay{100};

    struct Pending {
        std::uint32_t type;
        ReplyHandler handler;
    };
    std::mutex pendingMutex_;
    std::map<std::uint32_t, Pending> pending_;  // guarded by pendingMutex_
    bool failed_ = false;                       // guarded by pendingMutex_

    SurfaceReceiver receiver_;                                           // reader thread only
    std::map<std::uint32_t, std::unique_ptr<FrameTableReader>> tables_;  // reader thread only
};

}  // namespace cmio::detail
