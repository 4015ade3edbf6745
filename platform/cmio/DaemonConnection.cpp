// The process's connection to the daemon: handshake, reader thread, calls and surfaces.
#include "DaemonConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

#include "hostos_internal/surface.h"

namespace cmio::detail {

namespace {

// The parts of the library that hear events: the camera hardware interface (the client events) and
// the camera-extension host (the host calls). Set once each, never unset.
std::atomic<DaemonConnection::Listener*> gClientListener{nullptr};
std::atomic<DaemonConnection::Listener*> gServiceListener{nullptr};
std::atomic<std::uint64_t> gConnectionSerial{0};
// The connection whose send lock this thread holds, if any: a buffer that dies inside a send gives
// its surface back after it, not by a nested send.
thread_local const DaemonConnection* tSending = nullptr;

std::string socketPath() {
    std::string dir;
    if (const char* d = std::getenv("HOSTOS_RUNTIME_DIR"); d != nullptr && *d != '\0') {
        dir = d;
    } else if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x != nullptr && *x != '\0') {
        dir = std::string(x) + "/hostos";
    } else {
        return {};
    }
    return dir + "/" + proto::kSocketName;
}

std::chrono::milliseconds callTimeout() {
    static const std::chrono::milliseconds timeout = [] {
        if (const char* t = std::getenv("HOSTOS_CALL_TIMEOUT_MS"); t != nullptr) {
            char* end = nullptr;
            long ms = std::strtol(t, &end, 10);
            if (end != t && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
        }
        return std::chrono::milliseconds(10'000);
    }();
    return timeout;
}

struct Current {
    std::mutex mutex;
    std::shared_ptr<DaemonConnection> connection;  // guarded by mutex
};

Current& current() {
    static Current* c = new Current();  // lives as long as the process: reader threads use it
    return *c;
}

}  // namespace

// ---- Connection --------------------------------------------------------------------------------

std::shared_ptr<DaemonConnection> DaemonConnection::get() {
    const std::string path = socketPath();
    if (path.empty()) return nullptr;
    Current& c = current();
    std::lock_guard lock(c.mutex);
    if (c.connection && c.connection->alive() && c.connection->path_ == path) return c.connection;
    if (c.connection) {
        // Gone, or another daemon is asked for: let the old reader finish on its own.
        ::shutdown(c.connection->socket_.get(), SHUT_RDWR);
        c.connection.reset();
    }
    std::shared_ptr<DaemonConnection> fresh(new DaemonConnection());
    if (!fresh->open(path)) return nullptr;
    c.connection = fresh;
    return fresh;
}

DaemonConnection::DaemonConnection()
    : serial_(gConnectionSerial.fetch_add(1) + 1), surfaces_(serial_), receiver_(serial_) {}

DaemonConnection::~DaemonConnection() = default;

bool DaemonConnection::open(const std::string& path) {
    path_ = path;
    wake_ =
        hostos::UniqueFD(hostos::aboveStandardStreams(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)));
    surfaces_.onGone = [weak = weak_from_this()](std::uint64_t id) {
        if (auto c = weak.lock()) c->surfaceGone(id);
    };
    receiver_.setGiveBack([weak = weak_from_this()](std::uint64_t key, std::uint32_t uses) {
        if (auto c = weak.lock()) c->giveBack(key, uses);
    });
    socket_ = ipc::connectTo(path);
    if (!socket_) return false;
    if (ipc::sendMessage(socket_.get(), proto::encode(proto::Hello{}), false) !=
        ipc::IoResult::Ok) {
        return false;
    }
    pollfd p{socket_.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    ipc::Message reply;
    if (ipc::receiveMessage(socket_.get(), reply, false) != ipc::IoResult::Ok ||
        !proto::decode<proto::HelloReply>(reply)) {
        return false;
    }
    alive_ = true;
    // The reader holds the connection until it ends, so that it never outlives its object.
    std::thread([self = shared_from_this()] { self->readLoop(); }).detach();
    return true;
}

void DaemonConnection::readLoop() {
    readerId_ = std::this_thread::get_id();
    for (;;) {
        // Uses of one surface given back wait a little (kGiveBackDelay, until kGiveBackBatch
        // gather, or until a use of another surface ends), so that a reader of the same picture
        // tick after tick tells the daemon once per batch, not once per frame. With nothing
        // waiting, this thread blocks until the daemon speaks or a use given back on another thread
        // wakes it (wake_) to start that batch's clock.
        bool waiting = false;
        {
            std::lock_guard lock(givenBackMutex_);
            waiting = !givenBack_.empty();
            idle_ = !waiting;
        }
        pollfd p[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        const int ready = ::poll(p, wake_ ? 2 : 1, waiting ? int(kGiveBackDelay.count()) : -1);
        {
            std::lock_guard lock(givenBackMutex_);
            idle_ = false;
        }
        if (ready < 0 && errno == EINTR) continue;
        if (ready > 0 && (p[1].revents & POLLIN) != 0) {
            std::uint64_t n = 0;
            (void)::read(wake_.get(), &n, sizeof n);  // a use given back: wait for its batch
        }
        if (ready == 0) flushGivenBack();
        if (ready >= 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ipc::Message m;
        if (ipc::receiveMessage(socket_.get(), m, false) != ipc::IoResult::Ok) break;
        if (!dispatch(m)) break;  // the daemon never sends this: trust nothing after it
    }
    fail();
}

void DaemonConnection::fail() {
    alive_ = false;
    std::map<std::uint32_t, Pending> pending;
    {
        std::lock_guard lock(pendingMutex_);
        failed_ = true;
        pending.swap(pending_);
    }
    for (auto& [id, p] : pending) p.handler(nullptr);
    for (auto* slot : {&gClientListener, &gServiceListener}) {
        if (Listener* l = slot->load()) l->connectionLost(*this);
    }
    receiver_.clear();
    cv::detail::surfacesConnectionLost(serial_);
}

namespace {

// What the daemon sends over an established connection, by what the library does with it.
constexpr bool fromDaemon(const proto::MessageInfo& m) {
    return !proto::toDaemon(m.direction) && m.kind != proto::Kind::Handshake;
}
template <class T>
constexpr const proto::MessageInfo& infoOf() {
    return *proto::messageInfo(T::kType);
}
template <class T>
concept DaemonReply = infoOf<T>()
.kind == proto::Kind::Reply;
template <class T>
concept ClientEvent = infoOf<T>()
.kind != proto::Kind::Reply&& infoOf<T>().direction
    == proto::Direction::DaemonToClient&& proto::kClientEvents.contains(T::kType);
template <class T>
concept HostCall = proto::kHostCalls.contains(T::kType);

}  // namespace

bool DaemonConnection::dispatch(ipc::Message& m) {
    auto toListener = [&](std::atomic<Listener*>& slot) {
        if (Listener* listener = slot.load()) listener->event(*this, m);
        return true;
    };
    return proto::visit(proto::MessagesWhere<fromDaemon>{}, m,
                        proto::Handlers{
                            [&]<DaemonReply R>(R& reply) { return answered(m, reply.request); },
                            [&]<ClientEvent E>(E&) { return toListener(gClientListener); },
                            [&]<HostCall C>(C&) { return toListener(gServiceListener); },
                            [&](proto::SurfaceGone& gone) {
                                receiver_.gone(gone.surface);
                                return true;
                            },
                            [&](proto::SurfaceFree& free) {
                                cv::detail::surfaceMarkFree(serial_, free.surface, free.sends);
                                return true;
                            },
                        });
}

bool DaemonConnection::answered(ipc::Message& m, std::uint32_t request) {
    ReplyHandler handler;
    {
        std::lock_guard lock(pendingMutex_);
        auto it = pending_.find(request);
        if (it != pending_.end() && it->second.type == m.type) {
            handler = std::move(it->second.handler);
            pending_.erase(it);
        }
    }
    if (handler) {
        handler(&m);
    } else if (auto c = proto::decode<proto::Consumed>(m); c && c->hasSample) {
        // Its caller gave up; the surface it brings is still counted as ours until given back.
        (void)sampleFromWire(c->sample, m);
    }
    return true;
}

bool DaemonConnection::send(const Builder& build, std::uint32_t request, std::uint32_t replyType,
                            ReplyHandler handler) {
    if (!alive_) return false;
    std::unique_lock lock(sendMutex_);
    tSending = this;
    // Buffers that died while this thread built the message give their surfaces back right after.
    struct Flush {
        DaemonConnection& c;
        std::unique_lock<std::mutex>& lock;
        ~Flush() {
            lock.unlock();
            tSending = nullptr;
            c.flushGivenBack();
        }
    } flush{*this, lock};
    ipc::Message m;
    if (!build(m, surfaces_)) return false;
    for (std::uint64_t id : surfaces_.takeReleased()) {
        if (ipc::sendMessage(socket_.get(), proto::encode(proto::SurfaceReleased{id}), false) !=
            ipc::IoResult::Ok) {
            return false;
        }
    }
    if (handler) {
        std::lock_guard plock(pendingMutex_);
        if (failed_) return false;
        pending_[request] = Pending{replyType, std::move(handler)};
    }
    if (ipc::sendMessage(socket_.get(), m, false) != ipc::IoResult::Ok) {
        if (replyType != 0) {
            std::lock_guard plock(pendingMutex_);
            pending_.erase(request);
        }
        ::shutdown(socket_.get(), SHUT_RDWR);  // the reader sees the end and fails what waits
        return false;
    }
    return true;
}

bool DaemonConnection::post(ipc::Message m) {
    auto shared = std::make_shared<ipc::Message>(std::move(m));
    return send([&](ipc::Message& out, SurfaceSender&) {
        out = std::move(*shared);
        return true;
    });
}

std::optional<ipc::Message> DaemonConnection::call(ipc::Message m, std::uint32_t request,
                                                   std::uint32_t replyType,
                                                   std::function<void(ipc::Message&)> onReader) {
    auto shared = std::make_shared<ipc::Message>(std::move(m));
    return call(
        [&](ipc::Message& out, SurfaceSender&) {
            out = std::move(*shared);
            return true;
        },
        request, replyType, std::move(onReader));
}

std::optional<ipc::Message> DaemonConnection::call(const Builder& build, std::uint32_t request,
                                                   std::uint32_t replyType,
                                                   std::function<void(ipc::Message&)> onReader) {
    if (onReaderThread()) return std::nullopt;
    struct Waiter {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;                  // guarded by mutex
        std::optional<ipc::Message> reply;  // guarded by mutex
    };
    auto w = std::make_shared<Waiter>();
    bool sent = send(build, request, replyType, [w, onReader](ipc::Message* r) {
        if (r != nullptr && onReader) onReader(*r);
        {
            std::lock_guard lock(w->mutex);
            if (r != nullptr) w->reply = std::move(*r);
            w->done = true;
        }
        // After the lock is let go: the caller wakes once, not to block on the mutex again.
        w->cv.notify_one();
    });
    if (!sent) return std::nullopt;
    std::unique_lock lock(w->mutex);
    if (!w->cv.wait_for(lock, callTimeout(), [&] { return w->done; })) {
        lock.unlock();
        std::lock_guard plock(pendingMutex_);
        pending_.erase(request);
        return std::nullopt;
    }
    return std::move(w->reply);
}

cm::SampleBuffer DaemonConnection::sampleFromWire(const proto::Sample& s, ipc::Message& m) {
    return receiver_.sample(s, m);
}

void DaemonConnection::giveBack(std::uint64_t key, std::uint32_t uses) {
    if (!alive_ || uses == 0) return;
    bool now = false, wakeReader = false;
    {
        std::lock_guard lock(givenBackMutex_);
        // Only uses of one and the same surface wait: a surface that another replaced (a new
        // picture) is told about with the next one's end.
        now = (!givenBack_.empty() && givenBack_.front().surface != key) ||
              givenBack_.size() + 1 >= kGiveBackBatch;
        // The reader thread waits without a timeout: it has to start the batch's clock.
        wakeReader = !now && idle_;
        givenBack_.push_back(proto::SurfaceUnused{key, uses});
    }
    if (now && tSending != this) {
        flushGivenBack();
    } else if (wakeReader) {
        const std::uint64_t one = 1;
        (void)::write(wake_.get(), &one, sizeof one);
    }
}

void DaemonConnection::surfaceGone(std::uint64_t id) {
    if (!alive_) return;
    {
        std::lock_guard lock(givenBackMutex_);
        gone_.push_back(id);
    }
    if (tSending != this) flushGivenBack();
}

void DaemonConnection::flushGivenBack() {
    std::lock_guard lock(sendMutex_);
    std::vector<proto::SurfaceUnused> batch;
    std::vector<std::uint64_t> gone;
    {
        std::lock_guard g(givenBackMutex_);
        batch.swap(givenBack_);
        gone.swap(gone_);
    }
    for (std::uint64_t id : gone) {
        if (!surfaces_.forget(id)) continue;  // told already
        if (ipc::sendMessage(socket_.get(), proto::encode(proto::SurfaceReleased{id}), false) !=
            ipc::IoResult::Ok) {
            ::shutdown(socket_.get(), SHUT_RDWR);
            return;
        }
    }
    // Uses of one surface given back together go in one message.
    std::map<std::uint64_t, std::uint32_t> uses;
    for (const proto::SurfaceUnused& u : batch) uses[u.surface] += u.uses;
    batch.clear();
    for (const auto& [key, n] : uses) batch.push_back(proto::SurfaceUnused{key, n});
    for (const proto::SurfaceUnused& u : batch) {
        if (ipc::sendMessage(socket_.get(), proto::encode(u), false) != ipc::IoResult::Ok) {
            ::shutdown(socket_.get(), SHUT_RDWR);
            return;
        }
    }
}

std::uint64_t DaemonConnection::receivedSurfaceCount() {
    return SurfaceReceiver::count();
}

void DaemonConnection::listen(proto::TypeRange range, Listener* listener) {
    auto& slot = range.first == proto::kClientEvents.first ? gClientListener : gServiceListener;
    slot.store(listener);
}

}  // namespace cmio::detail
