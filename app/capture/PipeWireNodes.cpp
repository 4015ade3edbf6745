// Following the PipeWire registry on a pw_thread_loop and handing its video sources to Qt.
#include "app/capture/PipeWireNodes.h"

#include <pipewire/pipewire.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include "app/capture/OwnCamera.h"

namespace orvane::capture {

// Follows the PipeWire registry on one thread and publishes its video sources on another.
// Callbacks on PipeWire's thread copy what they are told into Inbox events and wake the owner
// through an eventfd; deliver() then applies them in order to nodes_ and synced_, which only the
// owner's thread touches. Each event carries the generation of its connection, so those left over
// from a dropped one are skipped. The inbox must outlive the connection, because the callbacks
// reach it through a plain pointer. pipeWireCamera turns one node's properties into a camera or
// rejects it.
struct PipeWireNodes::Inbox {
    struct Event {
        enum class Kind { Added, Removed, Listed, Broke } kind;
        std::uint64_t generation;
        std::uint32_t id = 0;
        Properties properties;
        std::string why;
    };

    // fd is -1 when the system refused an eventfd; the owner then never connects.
    Inbox() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Inbox() {
        if (fd >= 0) ::close(fd);
    }
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    // On PipeWire's thread.
    void put(Event event) {
        {
            std::lock_guard lock(mutex);
            events.push_back(std::move(event));
        }
        // Written after the push, so a wake-up finds the event in the queue. If the counter were
        // full the write would fail, but the descriptor would then be readable already.
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
    }
    // On the owner's thread.
    std::deque<Event> take() {
        std::uint64_t count;
        // The counter is cleared before the queue is emptied. An event put in between leaves the
        // descriptor readable and costs at most one empty take(); the other way round its wake-up
        // could be swallowed and the event left waiting for the next one. Three puts make the
        // counter 3, and one read resets it while the exchange returns all three events.
        [[maybe_unused]] const auto read = ::read(fd, &count, sizeof count);
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }

    const int fd;
    std::mutex mutex;
    std::deque<Event> events;  // guarded by mutex
};

// Its address is given to PipeWire as callback data and its hooks are linked into PipeWire's
// lists, so it lives on the heap and must not be moved.
struct PipeWireNodes::Connection {
    Inbox* inbox = nullptr;
    std::uint64_t generation = 0;
    pw_thread_loop* thread = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    spa_hook coreListener{};
    spa_hook registryListener{};
    // Number of the sync whose answer marks the end of the first listing; written under the loop
    // lock, before onDone can run.
    int syncSeq = -1;

    static const pw_registry_events registryEvents;
    static const pw_core_events coreEvents;

    ~Connection() {
        // The thread must stop first, and without the loop lock held, or a callback could run on
        // objects being freed. Null members were never made, so a connection that failed half-way
        // is taken down by the same steps.
        if (thread) pw_thread_loop_stop(thread);
        // PipeWire's thread is stopped: the objects are this thread's now.
        if (registry) {
            spa_hook_remove(&registryListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        }
        if (core) {
            spa_hook_remove(&coreListener);
            pw_core_disconnect(core);
        }
        if (context) pw_context_destroy(context);
        if (thread) pw_thread_loop_destroy(thread);
    }

    void post(Inbox::Event::Kind kind, std::uint32_t id = 0, Properties properties = {},
              std::string why = {}) {
        inbox->put({kind, generation, id, std::move(properties), std::move(why)});
    }

    static void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type,
                         std::uint32_t, const spa_dict* props) {
        auto* self = static_cast<Connection*>(data);
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || !props) return;
        const char* mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
        // Twelve characters are compared, the length of "Video/Source", so "Video/Source/Virtual"
        // passes too.
        if (!mediaClass || std::strncmp(mediaClass, "Video/Source", 12) != 0) return;
        Properties properties;
        const spa_dict_item* item;
        // The dictionary belongs to PipeWire and is valid only during the call, so its strings are
        // copied.
        spa_dict_for_each(item, props) {
            if (item->key && item->value) properties.emplace(item->key, item->value);
        }
        self->post(Inbox::Event::Kind::Added, id, std::move(properties));
    }

    static void onGlobalRemove(void* data, std::uint32_t id) {
        auto* self = static_cast<Connection*>(data);
        // The id may be that of any global, not just a video node; deliver() ignores ids it does
        // not hold.
        self->post(Inbox::Event::Kind::Removed, id);
    }

    static void onDone(void* data, std::uint32_t id, int seq) {
        auto* self = static_cast<Connection*>(data);
        if (id != PW_ID_CORE || seq != self->syncSeq) return;
        self->post(Inbox::Event::Kind::Listed);
    }

    static void onError(void* data, std::uint32_t id, int, int res, const char* message) {
        auto* self = static_cast<Connection*>(data);
        // EPIPE on the core means the connection itself is gone; other errors leave the nodes as
        // they are.
        if (id != PW_ID_CORE || res != -EPIPE) return;
        self->post(Inbox::Event::Kind::Broke, 0, {}, message ? message : std::strerror(-res));
    }
};

const pw_registry_events PipeWireNodes::Connection::registryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = &onGlobal;
    events.global_remove = &onGlobalRemove;
    return events;
}();

const pw_core_events PipeWireNodes::Connection::coreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.done = &onDone;
    events.error = &onError;
    return events;
}();

namespace {

std::once_flag pipeWireInitialised;

std::string property(const PipeWireNodes::Properties& properties, const std::string& key) {
    const auto it = properties.find(key);
    return it == properties.end() ? std::string() : it->second;
}

}  // namespace

PipeWireNodes::PipeWireNodes(QObject* parent) : QObject(parent), inbox_(std::make_unique<Inbox>()) {
    if (inbox_->fd >= 0) {
        wake_ = std::make_unique<QSocketNotifier>(inbox_->fd, QSocketNotifier::Read);
        connect(wake_.get(), &QSocketNotifier::activated, this, &PipeWireNodes::deliver);
    }
}

PipeWireNodes::~PipeWireNodes() {
    // Stops PipeWire's thread while the inbox it writes to still exists.
    connection_.reset();
}

bool PipeWireNodes::connectToDaemon(std::string* why) {
    if (connection_) return true;
    if (inbox_->fd < 0) {
        if (why) *why = std::string("no eventfd for PipeWire's events: ") + std::strerror(errno);
        return false;
    }
    std::call_once(pipeWireInitialised, [] { pw_init(nullptr, nullptr); });
    auto connection = std::make_unique<Connection>();
    connection->inbox = inbox_.get();
    connection->generation = ++generation_;
    const auto fail = [&](const std::string& what, int error) {
        if (why) *why = what + ": " + std::strerror(error);
        return false;
    };
    connection->thread = pw_thread_loop_new("orvane-cameras", nullptr);
    if (!connection->thread) return fail("cannot start PipeWire's thread", errno);
    connection->context = pw_context_new(pw_thread_loop_get_loop(connection->thread), nullptr, 0);
    if (!connection->context) return fail("cannot create a PipeWire context", errno);
    if (pw_thread_loop_start(connection->thread) < 0)
        return fail("cannot start PipeWire's thread", errno);

    // The loop is already running. Holding its lock until syncSeq is stored keeps callbacks from
    // seeing a half-built connection.
    pw_thread_loop_lock(connection->thread);
    connection->core = pw_context_connect(connection->context, nullptr, 0);
    // Kept at once, since later calls may change errno.
    const int connectError = errno;
    if (connection->core) {
        pw_core_add_listener(connection->core, &connection->coreListener, &Connection::coreEvents,
                             connection.get());
        connection->registry = pw_core_get_registry(connection->core, PW_VERSION_REGISTRY, 0);
        pw_registry_add_listener(connection->registry, &connection->registryListener,
                                 &Connection::registryEvents, connection.get());
        // The daemon handles requests in order, so the answer to this sync comes after the globals
        // that the registry lists first.
        connection->syncSeq = pw_core_sync(connection->core, PW_ID_CORE, 0);
    }
    pw_thread_loop_unlock(connection->thread);
    if (!connection->core) return fail("PipeWire does not answer", connectError);
    connection_ = std::move(connection);
    return true;
}

void PipeWireNodes::disconnectFromDaemon() {
    if (!connection_) return;
    connection_.reset();
    // Events already queued now carry an old generation, so deliver() drops them.
    ++generation_;
    const bool hadNodes = !nodes_.empty();
    const bool wasSynced = synced_;
    // Both are cleared before either signal, so a slot sees an empty, unsynced object whichever
    // signal reaches it first.
    nodes_.clear();
    synced_ = false;
    if (hadNodes) emit nodesChanged();
    if (wasSynced) emit syncedChanged();
}

void PipeWireNodes::deliver() {
    using Kind = Inbox::Event::Kind;
    for (Inbox::Event& event : inbox_->take()) {
        // Events of a connection already dropped, also one dropped by an event before them.
        if (event.generation != generation_) continue;
        switch (event.kind) {
            case Kind::Added:
                nodes_[event.id] = std::move(event.properties);
                emit nodesChanged();
                break;
            case Kind::Removed:
                if (nodes_.erase(event.id) != 0) emit nodesChanged();
                break;
            case Kind::Listed:
                if (!synced_) {
                    synced_ = true;
                    emit syncedChanged();
                }
                break;
            case Kind::Broke:
                disconnectFromDaemon();
                emit lost(QString::fromStdString(event.why));
                break;
        }
    }
}

std::optional<Camera> pipeWireCamera(const PipeWireNodes::Properties& properties,
                                     const std::set<std::string>& v4l2Paths) {
    if (isOwnPipeWireNode(properties)) return std::nullopt;
    const std::string name = property(properties, PW_KEY_NODE_NAME);
    const std::string path = property(properties, PW_KEY_OBJECT_PATH);
    Camera camera;
    camera.backend = Camera::Backend::PipeWire;
    camera.key = "pipewire:" + (name.empty() ? path : name);
    // The first non-empty one wins. With none of the three the key serves, so a node with only
    // object.path "v4l2:/dev/video2" is shown as "pipewire:v4l2:/dev/video2".
    for (const char* key : {PW_KEY_NODE_DESCRIPTION, PW_KEY_NODE_NICK, PW_KEY_NODE_NAME}) {
        camera.displayName = property(properties, key);
        if (!camera.displayName.empty()) break;
    }
    if (camera.key == "pipewire:") return std::nullopt;  // nothing to name it by
    if (camera.displayName.empty()) camera.displayName = camera.key;

    // PipeWire's V4L2 monitor names the device node it reads: libav opens that device directly.
    constexpr std::string_view v4l2Prefix = "v4l2:";
    // A bare "v4l2:" names no device and falls through to the PipeWire case. For
    // "v4l2:/dev/video2" the device is "/dev/video2".
    if (path.starts_with(v4l2Prefix) && path.size() > v4l2Prefix.size()) {
        const std::string device = path.substr(v4l2Prefix.size());
        if (v4l2Paths.contains(device)) return std::nullopt;
        camera.input = CaptureInput{"video4linux2", device, {}, camera.displayName};
        return camera;
    }
    // Only PipeWire reads this one; its serial names it for a stream, unique in the session.
    const std::string serial = property(properties, PW_KEY_OBJECT_SERIAL);
    camera.input = {
        std::string(kPipeWireFormat), serial.empty() ? name : serial, {}, camera.displayName};
    return camera;
}

}  // namespace orvane::capture
