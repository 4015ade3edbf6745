// The process's connection to the daemon: handshake, reader thread, calls and surfaces.
#include "DaemonConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>

#include "hostos_internal/surface.h"

namespace cmio::detail {

namespace {

std::atomic<std::uint64_t> gReceivedSurfaces{0};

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

cm::Time fromWire(const proto::WireTime& t) {
    return cm::Time{t.value, t.timescale, t.flags, t.epoch};
}
proto::WireTime toWire(const cm::Time& t) {
    return proto::WireTime{t.value, t.timescale, t.flags, t.epoch};
}

// ---- Surfaces sent -----------------------------------------------------------------------------

bool SurfaceSender::encode(const cm::SampleBuffer& buffer, proto::Sample& out, ipc::Message& m) {
    cv::PixelBuffer image = cm::sampleBufferGetImageBuffer(buffer);
    if (!image) return false;
    // Buffers that died since the last send: the daemon forgets them first.
    for (auto it = sent_.begin(); it != sent_.end();) {
        if (it->second.buffer.expired()) {
            released_.push_back(it->first);
            order_.erase(it->second.order);
            it = sent_.erase(it);
        } else {
            ++it;
        }
    }
    const std::uint64_t id = cv::detail::pixelBufferSurfaceID(image);
    if (id == 0) return false;
    out.surface = id;
    out.width = static_cast<std::uint32_t>(cv::pixelBufferGetWidth(image));
    out.height = static_cast<std::uint32_t>(cv::pixelBufferGetHeight(image));
    out.bytesPerRow = static_cast<std::uint32_t>(cv::pixelBufferGetBytesPerRow(image));
    out.pixelFormat = cv::pixelBufferGetPixelFormatType(image);
    out.duration = toWire(cm::sampleBufferGetDuration(buffer));
    out.presentation = toWire(cm::sampleBufferGetPresentationTimeStamp(buffer));
    out.decode = toWire(cm::sampleBufferGetDecodeTimeStamp(buffer));
    auto it = sent_.find(id);
    if (it != sent_.end()) {
        out.hasFd = false;
        return true;
    }
    if (!cv::detail::pixelBufferSealForSharing(image)) return false;
    hostos::UniqueFD fd(
        ::fcntl(cv::detail::pixelBufferFD(image), F_DUPFD_CLOEXEC, hostos::kFirstPlatformFD));
    if (!fd) return false;
    m.fds.push_back(std::move(fd));
    out.hasFd = true;
    order_.push_back(id);
    sent_.emplace(id, Entry{image, std::prev(order_.end())});
    while (sent_.size() > kLimit) {
        std::uint64_t oldest = order_.front();
        order_.pop_front();
        sent_.erase(oldest);
        released_.push_back(oldest);
    }
    return true;
}

std::vector<std::uint64_t> SurfaceSender::takeReleased() {
    return std::exchange(released_, {});
}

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

DaemonConnection::~DaemonConnection() = default;

bool DaemonConnection::open(const std::string& path) {
    path_ = path;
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
        ipc::Message m;
        if (ipc::receiveMessage(socket_.get(), m, false) != ipc::IoResult::Ok) break;
        if (!proto::validate(m)) break;  // the daemon never sends this: trust nothing after it
        dispatch(m);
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
    clientConnectionLost(*this);
    serviceConnectionLost(*this);
    received_.clear();
}

void DaemonConnection::dispatch(ipc::Message& m) {
    const std::uint32_t t = m.type;
    const bool isReply = t == proto::Pong::kType || (t >= 0x1800 && t < 0x1A00);
    if (isReply) {
        ipc::Decoder d(m.payload);
        const std::uint32_t request = d.u32();
        ReplyHandler handler;
        {
            std::lock_guard lock(pendingMutex_);
            auto it = pending_.find(request);
            if (it == pending_.end() || it->second.type != t) return;  // its caller gave up
            handler = std::move(it->second.handler);
            pending_.erase(it);
        }
        handler(&m);
        return;
    }
    if (auto gone = proto::decode<proto::SurfaceGone>(m)) {
        received_.erase(gone->surface);
        return;
    }
    if (t >= 0x1C00 && t < 0x1D00) {
        clientEvent(*this, m);
    } else if (t >= 0x1A00 && t < 0x1B00) {
        serviceEvent(*this, m);
    }
}

bool DaemonConnection::send(const Builder& build, std::uint32_t request, std::uint32_t replyType,
                            ReplyHandler handler) {
    if (!alive_) return false;
    std::lock_guard lock(sendMutex_);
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
    if (s.hasFd) {
        if (m.fds.empty()) return nullptr;
        cv::PixelBuffer buffer = cv::detail::pixelBufferFromFD(
            std::move(m.fds.front()), s.surface, s.width, s.height, s.bytesPerRow, s.pixelFormat);
        m.fds.clear();
        if (!buffer) return nullptr;
        gReceivedSurfaces.fetch_add(1);
        cm::FormatDescription format;
        if (cm::videoFormatDescriptionCreateForImageBuffer(cf::kAllocatorDefault, buffer,
                                                           &format) != cm::kNoErr) {
            return nullptr;
        }
        received_[s.surface] = Received{buffer, format};
    }
    auto it = received_.find(s.surface);
    if (it == received_.end()) return nullptr;
    const Received& r = it->second;
    if (cv::pixelBufferGetWidth(r.buffer) != s.width ||
        cv::pixelBufferGetHeight(r.buffer) != s.height ||
        cv::pixelBufferGetBytesPerRow(r.buffer) != s.bytesPerRow) {
        return nullptr;
    }
    cm::SampleTimingInfo timing{fromWire(s.duration), fromWire(s.presentation), fromWire(s.decode)};
    cm::SampleBuffer out;
    if (cm::sampleBufferCreateReadyWithImageBuffer(cf::kAllocatorDefault, r.buffer, r.format,
                                                   &timing, &out) != cm::kNoErr) {
        return nullptr;
    }
    return out;
}

std::uint64_t DaemonConnection::receivedSurfaceCount() {
    return gReceivedSurfaces.load();
}

}  // namespace cmio::detail
