// The process's one connection to the platform daemon, shared by the camera hardware interface
// (client side) and the camera-extension host (service side).
//
// Threads: one reader thread per connection receives every message. Replies go to the call that
// waits for them (its handler runs on the reader thread); events go to the client side
// (clientEvent) and the service side (serviceEvent), also on the reader thread. Any thread may
// send; sends are serialised by one lock, which also guards the table of surfaces already sent, so
// a surface's descriptor goes to the daemon once and a release always precedes a re-send.
//
// Surfaces received stay mapped until the daemon says they are gone (SurfaceGone), whether or not
// a buffer over them lives: a frame on a surface already mapped costs no descriptor and no mapping.
// Each delivery of a surface becomes a buffer of its own over the kept mapping: it is one use of the
// surface by this process, and when it goes (on whatever thread) the daemon hears it
// (SurfaceUnused), which is what lets the surface's creator write it again: at the latest with the
// end of a use of another surface, with the next message this process sends, once 8 uses of the
// same surface wait, or after 100 ms without a message.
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

#include "hostos/media.h"
#include "hostos_internal/surface.h"
#include "hostos_ipc/Protocol.h"
#include "hostos_ipc/Socket.h"

namespace cmio::detail {

namespace ipc = hostos::ipc;
namespace proto = hostos::ipc::proto;

class DaemonConnection;

// Surfaces this process sent to the daemon: the descriptor goes with the first use only. Guarded by
// the connection's send lock.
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

class DaemonConnection : public std::enable_shared_from_this<DaemonConnection> {
  public:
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
    void dispatch(ipc::Message& m);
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
    bool idle_ = false;  // guarded by givenBackMutex_: the reader thread waits with no timeout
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

    struct Received {
        std::shared_ptr<const cv::detail::SurfaceMemory> memory;
        cm::FormatDescription format;
    };
    std::map<std::uint64_t, Received> received_;  // reader thread only
};

// Called on the reader thread (CameraHardware.cpp and ExtensionService.cpp).
void clientEvent(DaemonConnection& connection, ipc::Message& m);
void clientConnectionLost(DaemonConnection& connection);
void serviceEvent(DaemonConnection& connection, ipc::Message& m);
void serviceConnectionLost(DaemonConnection& connection);

cm::Time fromWire(const proto::WireTime& t);
proto::WireTime toWire(const cm::Time& t);

}  // namespace cmio::detail
