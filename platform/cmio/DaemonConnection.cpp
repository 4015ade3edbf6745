// The process's connection to the daemon: handshake, reader thread, calls and surfaces.
#include "DaemonConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "hostos_internal/daemon_reach.h"
#include "hostos_internal/surface.h"
#include "hostos_ipc/RuntimeDir.h"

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

// The connection the daemon made for this process when it started it (a system extension), taken
// as the library loads, while the process has one thread, so that the variable that names it goes
// to none of its children; the first connection uses it, every later one connects to the socket.
std::atomic<int> gHandedConnection{-1};

__attribute__((constructor)) void takeHandedConnection() {
    const char* named = std::getenv(proto::kHandedConnectionVariable);
    if (named == nullptr) return;
    const bool expected = std::string(named) == std::to_string(proto::kHandedConnectionFd);
    ::unsetenv(proto::kHandedConnectionVariable);
    struct stat st {};
    const int fd = proto::kHandedConnectionFd;
    if (!expected || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    gHandedConnection = fd;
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
    const std::string path = ipc::daemonSocketPath();
    if (path.empty()) return nullptr;
    Current& c = current();
    std::lock_guard lock(c.mutex);
    if (c.connection && c.connection->alive() && c.connection->path_ == path) return c.connection;
    if (c.connection) {
        // Gone, or another daemon is asked for: let the old reader finish on its own.
        c.connection->alive_ = false;  // left by this process, not gone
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
    const std::string dir = path.substr(0, path.rfind('/'));
    // The extension the daemon started was handed its connection; everyone else knocks.
    socket_ = ipc::UniqueFd(gHandedConnection.exchange(-1));
    if (!socket_) socket_ = ipc::connectTo(path);
    if (!socket_) {
        hostos::internal::noteDaemonUnreachable(hostos::internal::whyNoDaemonIn(dir));
        return false;
    }
    // A daemon that has no room for this connection says why and closes it, possibly before the
    // hello is sent: its reason waits to be read even when sending fails.
    (void)ipc::sendMessage(socket_.get(), proto::encode(proto::Hello{}), false);
    pollfd p{socket_.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) {
        hostos::internal::noteDaemonUnreachable("the platform daemon at " + dir +
                                                " did not answer the handshake within 5 s");
        return false;
    }
    ipc::Message reply;
    ipc::IoResult got = ipc::receiveMessage(socket_.get(), reply, false);
    // A socket closed while the hello waited unread in it reports the reset first, and the reason
    // the daemon sent before closing is still queued behind it.
    if (got != ipc::IoResult::Ok) got = ipc::receiveMessage(socket_.get(), reply, true);
    if (auto refused =
            got == ipc::IoResult::Ok ? proto::decode<proto::Refused>(reply) : std::nullopt) {
        hostos::internal::noteDaemonUnreachable(refused->reason);
        return false;
    }
    if (got != ipc::IoResult::Ok || !proto::decode<proto::HelloReply>(reply)) {
        hostos::internal::noteDaemonUnreachable("the platform daemon at " + dir +
                                                " closed the connection at its handshake");
        return false;
    }
    alive_ = true;
    // The reader holds the connection until it ends, so that it never outlives its object.
    std::thread([self = shared_from_this()] { self->readLoop(); }).detach();
    return true;
}

void DaemonConnection::readLoop() {
    readerId_ = std::this_thread::get_id();
    std::vector<pollfd> p;
    std::vector<std::uint32_t> streams, ready;
    for (;;) {
        // Uses of one surface given back wait a little (kGiveBackDelay, until kGiveBackBatch
        // gather, or until a use of another surface ends), so that a reader of the same picture
        // tick after tick tells the daemon once per batch, not once per frame. With nothing
        // waiting, this thread blocks until the daemon speaks, a frame table signals, or a use
        // given back on another thread wakes it (wake_) to start that batch's clock.
        bool waiting = false;
        {
            std::lock_guard lock(givenBackMutex_);
            waiting = !givenBack_.empty();
            idle_ = !waiting;
        }
        p.assign({{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}});
        streams.clear();
        for (const auto& [stream, table] : tables_) {
            p.push_back({table->signalFD(), POLLIN, 0});
            streams.push_back(stream);
        }
        const int count =
            ::poll(p.data(), nfds_t(p.size()), waiting ? int(kGiveBackDelay.count()) : -1);
        {
            std::lock_guard lock(givenBackMutex_);
            idle_ = false;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count > 0 && (p[1].revents & POLLIN) != 0) {
            std::uint64_t n = 0;
            (void)::read(wake_.get(), &n, sizeof n);  // a use given back: wait for its batch
        }
        if (count == 0) flushGivenBack();
        ready.clear();
        for (std::size_t i = 2; count > 0 && i < p.size(); ++i) {
            if ((p[i].revents & POLLIN) != 0) ready.push_back(streams[i - 2]);
        }
        if (!ready.empty()) {
            // What the daemon sent before the frames first: the surfaces they name.
            bool none = false;
            while (!none) {
                if (!receiveOne(true, &none)) return fail();
            }
            readTables(ready);
            continue;
        }
        if (count >= 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        if (!receiveOne(false, nullptr)) break;
    }
    fail();
}

bool DaemonConnection::receiveOne(bool ifAny, bool* none) {
    ipc::Message m;
    const ipc::IoResult got = ipc::receiveMessage(socket_.get(), m, ifAny);
    if (ifAny && got == ipc::IoResult::WouldBlock) {
        *none = true;
        return true;
    }
    if (got != ipc::IoResult::Ok &&
        ipc::receiveMessage(socket_.get(), m, true) != ipc::IoResult::Ok) {
        // (the second look finds the daemon's reason behind a reset, as in open)
        if (alive_) {
            hostos::internal::noteDaemonUnreachable(
                "the platform daemon at " + path_.substr(0, path_.rfind('/')) + " went away");
        }
        return false;
    }
    // A refusal ends the connection; so does what the daemon never sends: trust nothing after.
    return dispatch(m);
}

void DaemonConnection::openFrameTable(const proto::FrameTableOpen& open, ipc::Message& m) {
    if (auto table = FrameTableReader::open(open, m)) tables_[open.stream] = std::move(table);
}

void DaemonConnection::readTables(const std::vector<std::uint32_t>& streams) {
    Listener* listener = gClientListener.load();
    for (std::uint32_t stream : streams) {
        auto it = tables_.find(stream);  // a message just read may have closed it
        if (it == tables_.end()) continue;
        it->second->read([&](const hostos::frames::FrameRecord& f, std::function<void()> release) {
            proto::Sample s;
            s.surface = f.surface;
            s.width = f.width;
            s.height = f.height;
            s.bytesPerRow = f.bytesPerRow;
            s.pixelFormat = f.pixelFormat;
            const auto time = [](const hostos::frames::FrameRecord::Time& t) {
                return proto::WireTime{t.value, t.timescale, t.flags, t.epoch};
            };
            s.duration = time(f.duration);
            s.presentation = time(f.presentation);
            s.decode = time(f.decode);
            cm::SampleBuffer buffer = receiver_.sampleHeld(s, std::move(release));
            if (buffer && listener != nullptr)
                listener->tableFrame(*this, stream, std::move(buffer));
        });
    }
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
    tables_.clear();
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
// The host calls, and the notices of the extension's sink rings: the service side hears both.
template <class T>
concept HostCall = proto::kHostCalls.contains(T::kType) || std::is_same_v<T, proto::SinkRing> ||
                   std::is_same_v<T, proto::RingSlot>;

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
                            [&](proto::Refused& refused) {
                                hostos::internal::noteDaemonUnreachable(refused.reason);
                                return false;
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
        hostos::internal::noteDaemonUnreachable("the platform daemon did not answer within " +
                                                std::to_string(callTimeout().count()) +
                                                " ms (HOSTOS_CALL_TIMEOUT_MS)");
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
