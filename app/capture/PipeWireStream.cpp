// A pw_stream consumer that keeps the newest picture of one node.
#include "app/capture/PipeWireStream.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

namespace orvane::capture {

namespace {

// Receives one PipeWire node's video and keeps a copy of the latest picture. connect() starts a
// loop thread and asks for one of the packed formats in kFormats; onParamChanged records the one
// agreed, onProcess passes the newest buffer to take(), and take() copies it under the mutex and
// wakes next(). next() hands a picture out once, so a slow caller skips pictures rather than
// lagging behind. Failures after connect() arrive through end(); next() reports them as Ended and
// error() gives the reason.
struct PackedFormat {
    spa_video_format spa;
    const char* libav;
    int bytesPerPixel;
};

// Offered in this order of preference: BGRA first, as the application's frames are.
constexpr PackedFormat kFormats[] = {
    {SPA_VIDEO_FORMAT_BGRA, "bgra", 4},    {SPA_VIDEO_FORMAT_BGRx, "bgr0", 4},
    {SPA_VIDEO_FORMAT_RGBA, "rgba", 4},    {SPA_VIDEO_FORMAT_RGBx, "rgb0", 4},
    {SPA_VIDEO_FORMAT_ARGB, "argb", 4},    {SPA_VIDEO_FORMAT_xRGB, "0rgb", 4},
    {SPA_VIDEO_FORMAT_YUY2, "yuyv422", 2}, {SPA_VIDEO_FORMAT_UYVY, "uyvy422", 2},
};

// Null for a format that is not in the table, which onParamChanged treats as the end of the
// stream. The pointer is into a static table and stays valid.
const PackedFormat* packedFormat(std::uint32_t spa) {
    for (const PackedFormat& format : kFormats) {
        if (format.spa == spa) return &format;
    }
    return nullptr;
}

std::once_flag pipeWireInitialised;

}  // namespace

struct PipeWireStream::Connection {
    pw_thread_loop* thread = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook coreListener{};
    spa_hook streamListener{};

    // Set on PipeWire's thread, read by the owner's.
    mutable std::mutex mutex;
    std::condition_variable arrived;
    const PackedFormat* format = nullptr;  // guarded by mutex
    int width = 0, height = 0;             // guarded by mutex
    PipeWireFrame newest;                  // guarded by mutex
    bool ended = false;                    // guarded by mutex
    std::string error;                     // guarded by mutex
    bool streamed = false;                 // PipeWire's thread only

    std::uint64_t returned = 0;  // owner's thread only: the sequence last handed out

    static const pw_core_events coreEvents;
    static const pw_stream_events streamEvents;

    ~Connection() {
        // Stopping joins the thread, so no callback runs while the objects are taken down, from
        // the stream back to the loop. Null members were never made, which lets connect() return
        // at any failure. The loop lock must not be held here.
        if (thread) pw_thread_loop_stop(thread);
        if (stream) {
            spa_hook_remove(&streamListener);
            pw_stream_destroy(stream);
        }
        if (core) {
            spa_hook_remove(&coreListener);
            pw_core_disconnect(core);
        }
        if (context) pw_context_destroy(context);
        if (thread) pw_thread_loop_destroy(thread);
    }

    void end(std::string why) {
        std::lock_guard lock(mutex);
        // The first reason is kept: a broken connection can also change the stream's state, which
        // would otherwise overwrite the cause.
        if (ended) return;
        ended = true;
        error = std::move(why);
        arrived.notify_all();
    }

    static void onCoreError(void* data, std::uint32_t id, int, int res, const char* message) {
        // Other errors concern one object and reach the stream's state when they matter.
        if (id != PW_ID_CORE || res != -EPIPE) return;
        static_cast<Connection*>(data)->end(std::string("PipeWire: ") +
                                            (message ? message : std::strerror(-res)));
    }

    static void onStateChanged(void* data, pw_stream_state, pw_stream_state state,
                               const char* message) {
        auto* self = static_cast<Connection*>(data);
        if (state == PW_STREAM_STATE_ERROR) {
            self->end(std::string("the camera's stream failed: ") + (message ? message : "?"));
        } else if (state == PW_STREAM_STATE_STREAMING) {
            // A new stream starts out unconnected, so that state means a lost camera only after
            // streaming was reached once.
            self->streamed = true;
        } else if (state == PW_STREAM_STATE_UNCONNECTED && self->streamed) {
            self->end("the camera went away");
        }
    }

    static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<Connection*>(data);
        // A null param withdraws the format; the last one is kept until another arrives.
        if (id != SPA_PARAM_Format || !param) return;
        spa_video_info_raw info{};
        std::uint32_t mediaType = 0, mediaSubtype = 0;
        if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
            mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw ||
            spa_format_video_raw_parse(param, &info) < 0 || !packedFormat(info.format)) {
            // Called before the lock below is taken, as end() locks the same mutex, which is not
            // recursive.
            self->end("the camera offers no picture format that can be read");
            return;
        }
        // Format and size change together under the lock, so take() cannot pair the size of one
        // with the pixel layout of another.
        std::lock_guard lock(self->mutex);
        self->format = packedFormat(info.format);
        self->width = int(info.size.width);
        self->height = int(info.size.height);
    }

    static void onProcess(void* data) {
        auto* self = static_cast<Connection*>(data);
        pw_buffer* newest = nullptr;
        // Only the newest queued buffer matters; the others go back at once.
        while (pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream)) {
            // With A, B and C queued, A and B go back unread and only C is copied. Buffers not
            // returned would leave the producer with none to fill.
            if (newest) pw_stream_queue_buffer(self->stream, newest);
            newest = buffer;
        }
        if (!newest) return;
        self->take(*newest->buffer);
        // Returned only after take() has copied the pixels, as the producer may overwrite the
        // buffer from here on.
        pw_stream_queue_buffer(self->stream, newest);
    }

    void take(const spa_buffer& buffer) {
        if (buffer.n_datas < 1 || !buffer.datas[0].data || !buffer.datas[0].chunk) return;
        const spa_data& plane = buffer.datas[0];
        std::lock_guard lock(mutex);
        if (!format || width <= 0 || height <= 0) return;
        const int row = width * format->bytesPerPixel;
        // A stride left at zero counts as rows without padding.
        const int stride = plane.chunk->stride > 0 ? plane.chunk->stride : row;
        const std::uint64_t offset = plane.chunk->offset % plane.maxsize;
        // The last row needs no padding. For YUY2 at 640x480 with a stride of 1344, row is 1280
        // and needed is 1344 * 479 + 1280 = 645056.
        const std::uint64_t needed = std::uint64_t(stride) * (height - 1) + row;
        // A producer may leave the size unset; a picture it marks as broken is not shown.
        if (stride < row || offset + needed > plane.maxsize ||
            (plane.chunk->size != 0 && plane.chunk->size < needed) ||
            (plane.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED))
            return;
        newest.width = width;
        newest.height = height;
        newest.stride = row;
        newest.pixelFormat = format->libav;
        // The copy drops the row padding, so its stride is row: 1280 * 480 = 614400 bytes in the
        // example above. Later pictures of the same size reuse the memory.
        newest.pixels.resize(std::size_t(row) * height);
        const auto* from = static_cast<const std::uint8_t*>(plane.data) + offset;
        for (int y = 0; y < height; ++y) {
            std::memcpy(newest.pixels.data() + std::size_t(y) * row, from + std::size_t(y) * stride,
                        std::size_t(row));
        }
        ++newest.sequence;
        arrived.notify_all();
    }
};

const pw_core_events PipeWireStream::Connection::coreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = &onCoreError;
    return events;
}();

const pw_stream_events PipeWireStream::Connection::streamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = &onStateChanged;
    events.param_changed = &onParamChanged;
    events.process = &onProcess;
    return events;
}();

PipeWireStream::PipeWireStream() = default;
PipeWireStream::~PipeWireStream() = default;

std::unique_ptr<PipeWireStream> PipeWireStream::open(const std::string& target, std::string* why) {
    return connect(-1, target, PW_ID_ANY, why);
}

std::unique_ptr<PipeWireStream> PipeWireStream::openRemote(int pipeWireFd, std::uint32_t node,
                                                           std::string* why) {
    // The descriptor is given away in every case, also when this fails.
    return connect(pipeWireFd, {}, node, why);
}

std::unique_ptr<PipeWireStream> PipeWireStream::connect(int fd, const std::string& target,
                                                        std::uint32_t node, std::string* why) {
    // pw_context_connect_fd owns the descriptor once called; until then it is this function's.
    struct Descriptor {
        int fd;
        ~Descriptor() {
            if (fd >= 0) ::close(fd);
        }
        // Leaves -1 behind, so the destructor does not close what PipeWire now owns.
        int release() { return std::exchange(fd, -1); }
    } descriptor{fd};
    std::call_once(pipeWireInitialised, [] { pw_init(nullptr, nullptr); });
    std::unique_ptr<PipeWireStream> self(new PipeWireStream);
    self->connection_ = std::make_unique<Connection>();
    Connection& c = *self->connection_;
    const auto fail = [&](const std::string& what, int error) {
        if (why) *why = what + ": " + std::strerror(error);
        return nullptr;
    };
    c.thread = pw_thread_loop_new("orvane-camera-in", nullptr);
    if (!c.thread) return fail("cannot start PipeWire's thread", errno);
    c.context = pw_context_new(pw_thread_loop_get_loop(c.thread), nullptr, 0);
    if (!c.context) return fail("cannot create a PipeWire context", errno);
    if (pw_thread_loop_start(c.thread) < 0) return fail("cannot start PipeWire's thread", errno);

    // The loop is already running: the lock keeps callbacks out until the listeners and the stream
    // are complete.
    pw_thread_loop_lock(c.thread);
    c.core = descriptor.fd >= 0 ? pw_context_connect_fd(c.context, descriptor.release(), nullptr, 0)
                                : pw_context_connect(c.context, nullptr, 0);
    int error = errno;
    if (c.core) {
        pw_core_add_listener(c.core, &c.coreListener, &Connection::coreEvents, &c);
        pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                 "Capture", PW_KEY_MEDIA_ROLE, "Camera",
                                                 PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
        // A node id (the portal's) is the stream's target id; an empty target.object would name
        // no node at all.
        if (!target.empty()) pw_properties_set(props, PW_KEY_TARGET_OBJECT, target.c_str());
        c.stream = pw_stream_new(c.core, "Orvane Camera source", props);
        error = errno;
    }
    if (c.stream) {
        pw_stream_add_listener(c.stream, &c.streamListener, &Connection::streamEvents, &c);
        // The params point into this storage, so it has to last until pw_stream_connect has
        // returned.
        std::uint8_t storage[1024];
        spa_pod_builder builder;
        spa_pod_builder_init(&builder, storage, sizeof storage);
        std::vector<const spa_pod*> params;
        for (const PackedFormat& format : kFormats) {
            spa_video_info_raw info{};
            // Only the format is set, leaving size and frame rate to the producer.
            info.format = format.spa;
            params.push_back(spa_format_video_raw_build(&builder, SPA_PARAM_EnumFormat, &info));
        }
        // Mapping the buffers gives take() a data pointer to read. Without the realtime flag
        // onProcess runs on the loop's thread, where waiting for the mutex and allocating are
        // acceptable.
        const int result = pw_stream_connect(
            c.stream, PW_DIRECTION_INPUT, node,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
            params.data(), std::uint32_t(params.size()));
        if (result < 0) error = -result;
        if (result < 0) {
            // Unlocked before returning, because the return destroys the connection and its
            // destructor stops the thread.
            pw_thread_loop_unlock(c.thread);
            return fail("PipeWire refused the stream", error);
        }
    }
    pw_thread_loop_unlock(c.thread);
    if (!c.core) return fail("PipeWire does not answer", error);
    if (!c.stream) return fail("PipeWire refused the stream", error);
    // The stream has only been requested by now; a failure to link or to agree on a format shows
    // up later, in next().
    return self;
}

PipeWireStream::Result PipeWireStream::next(PipeWireFrame* into, std::chrono::milliseconds wait) {
    Connection& c = *connection_;
    std::unique_lock lock(c.mutex);
    // The condition is tested before waiting and after each wake-up, so a picture or an end that
    // came earlier returns at once.
    c.arrived.wait_for(lock, wait, [&] { return c.ended || c.newest.sequence > c.returned; });
    // Tested before ended, so a last picture is still handed out. If the sequence went from 7 to
    // 10 since the last call, only picture 10 is returned.
    if (c.newest.sequence > c.returned) {
        c.returned = c.newest.sequence;
        *into = c.newest;
        return Result::Picture;
    }
    return c.ended ? Result::Ended : Result::Waiting;
}

std::string PipeWireStream::error() const {
    std::lock_guard lock(connection_->mutex);
    return connection_->error;
}

}  // namespace orvane::capture
