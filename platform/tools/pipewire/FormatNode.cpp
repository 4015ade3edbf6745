// One node of a camera: its properties, the formats it offers, negotiation and the writing of
// each frame into a PipeWire buffer.
#include "tools/pipewire/FormatNode.h"

#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace hostos::tools::pipewire {

namespace {

// The number of buffers proposed to PipeWire: 4 preferred, anything from 2 to 16 accepted.
constexpr std::int32_t kBuffersDefault = 4, kBuffersMin = 2, kBuffersMax = 16;

// Converts to whole nanoseconds, PipeWire's unit for timestamps: 1/30 s becomes 33,333,333. The
// caller must check that the time is valid first.
std::int64_t toNS(cm::Time t) {
    return cm::timeConvertScale(t, 1'000'000'000, cm::kTimeRoundingMethod_RoundHalfAwayFromZero)
        .value;
}

// Builds one offer with the camera's fixed size and frame rate, so the pixel format is all that a
// consumer can choose between. The pod lies in the builder's storage and is valid only as long as
// that is.
spa_pod* videoFormat(spa_pod_builder* b, PixelFormat format, const CameraSource& source) {
    spa_video_info_raw info{};
    info.format = spaFormat(format);
    info.size.width = source.width;
    info.size.height = source.height;
    info.framerate.num = source.rateNum;
    info.framerate.denom = source.rateDen;
    // YUV values have no meaning without range and matrix, so these are stated as limited range
    // BT.601; for other formats the fields stay zero, which means unknown.
    if (isYuv(format)) {
        info.color_range = SPA_VIDEO_COLOR_RANGE_16_235;
        info.color_matrix = SPA_VIDEO_COLOR_MATRIX_BT601;
    }
    return spa_format_video_raw_build(b, SPA_PARAM_EnumFormat, &info);
}

// Describes the buffers that one frame of `layout` needs. process() checks the size again before
// it writes.
spa_pod* buffersParam(spa_pod_builder* b, const FrameLayout& layout) {
    spa_pod_frame object, choice;
    spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
    spa_pod_builder_prop(b, SPA_PARAM_BUFFERS_buffers, 0);
    // A range choice is read by position: the default first, then the minimum and the maximum.
    spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_int(b, kBuffersDefault);
    spa_pod_builder_int(b, kBuffersMin);
    spa_pod_builder_int(b, kBuffersMax);
    spa_pod_builder_pop(b, &choice);
    // One block holds the whole frame, all its planes included, which is why process() looks at
    // datas[0] only and the stride given is that of the first plane.
    spa_pod_builder_prop(b, SPA_PARAM_BUFFERS_blocks, 0);
    spa_pod_builder_int(b, 1);
    spa_pod_builder_prop(b, SPA_PARAM_BUFFERS_size, 0);
    spa_pod_builder_int(b, static_cast<std::int32_t>(layout.size));
    spa_pod_builder_prop(b, SPA_PARAM_BUFFERS_stride, 0);
    spa_pod_builder_int(b, static_cast<std::int32_t>(layout.stride[0]));
    spa_pod_builder_prop(b, SPA_PARAM_BUFFERS_dataType, 0);
    spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Flags, 0);
    // A bit mask of accepted memory types, one bit per type; both can be reached through a plain
    // pointer, which fill_ needs.
    spa_pod_builder_int(b, (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr));
    spa_pod_builder_pop(b, &choice);
    return static_cast<spa_pod*>(spa_pod_builder_pop(b, &object));
}

// Asks for a header in each buffer, where process() puts the timestamp and sequence number.
spa_pod* headerMetaParam(spa_pod_builder* b) {
    spa_pod_frame object;
    spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
    spa_pod_builder_prop(b, SPA_PARAM_META_type, 0);
    spa_pod_builder_id(b, SPA_META_Header);
    spa_pod_builder_prop(b, SPA_PARAM_META_size, 0);
    spa_pod_builder_int(b, sizeof(spa_meta_header));
    return static_cast<spa_pod*>(spa_pod_builder_pop(b, &object));
}

}  // namespace

// Only fills the event table; connect() makes the stream. The table is a member because PipeWire
// keeps a pointer to it, not a copy, for as long as the listener is attached.
FormatNode::FormatNode(const CameraSource& source, NodeProfile profile, Log log, Fill fill,
                       std::function<void()> changed)
    : source_(source),
      profile_(std::move(profile)),
      log_(std::move(log)),
      fill_(std::move(fill)),
      changed_(std::move(changed)) {
    streamEvents_.version = PW_VERSION_STREAM_EVENTS;
    streamEvents_.state_changed = [](void* data, pw_stream_state old, pw_stream_state state,
                                     const char* error) {
        static_cast<FormatNode*>(data)->stateChanged(old, state, error);
    };
    streamEvents_.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
        // Other parameters also arrive here; only the negotiated format matters to the node.
        if (id == SPA_PARAM_Format) static_cast<FormatNode*>(data)->formatChanged(param);
    };
    streamEvents_.process = [](void* data) { static_cast<FormatNode*>(data)->process(); };
}

std::unique_ptr<FormatNode> FormatNode::create(pw_core* core, std::uint32_t device,
                                               const CameraSource& source, NodeProfile profile,
                                               Log log, Fill fill, std::function<void()> changed,
                                               std::string* why) {
    std::unique_ptr<FormatNode> node(new FormatNode(source, std::move(profile), std::move(log),
                                                    std::move(fill), std::move(changed)));
    // On failure the destructor cleans up whatever connect() had made, a stream that never
    // connected included.
    if (!node->connect(core, device, why)) return nullptr;
    return node;
}

bool FormatNode::connect(pw_core* core, std::uint32_t device, std::string* why) {
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_CLASS,
        "Video/Source", PW_KEY_NODE_NAME, profile_.name.c_str(), PW_KEY_NODE_DESCRIPTION,
        profile_.description.c_str(), PW_KEY_NODE_NICK, profile_.description.c_str(),
        PW_KEY_OBJECT_PATH, profile_.objectPath.c_str(), PW_KEY_DEVICE_API, "hostos", nullptr);
    if (profile_.cameraRole) pw_properties_set(props, PW_KEY_MEDIA_ROLE, "Camera");
    pw_properties_setf(props, PW_KEY_PRIORITY_SESSION, "%d", profile_.priority);
    pw_properties_set(props, "api.hostos.uid", source_.uid.c_str());
    // Set once: PipeWire ignores a device.id that a node's later updates carry.
    if (device != SPA_ID_INVALID) pw_properties_setf(props, PW_KEY_DEVICE_ID, "%u", device);
    stream_ = pw_stream_new(core, profile_.description.c_str(), props);  // takes props
    if (stream_ == nullptr) {
        *why = "PipeWire refused a stream for \"" + profile_.description +
               "\": " + std::strerror(errno);
        return false;
    }
    pw_stream_add_listener(stream_, &streamListener_, &streamEvents_, this);

    // The format pods are written into this storage and `formats` only points at them, so both
    // must last until pw_stream_connect has returned.
    std::uint8_t storage[2048];
    spa_pod_builder builder;
    spa_pod_builder_init(&builder, storage, sizeof storage);
    std::vector<const spa_pod*> formats;
    for (const PixelFormat f : profile_.formats)
        formats.push_back(videoFormat(&builder, f, source_));
    // DRIVER lets cycle() start graph cycles itself; MAP_BUFFERS has PipeWire map the memory, so
    // that process() finds a usable data pointer. The order of the formats is the order of
    // preference.
    const int result = pw_stream_connect(
        stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
        formats.data(), static_cast<std::uint32_t>(formats.size()));
    if (result < 0) {
        *why = "PipeWire refused to connect the stream of \"" + profile_.description +
               "\": " + std::strerror(-result);
        return false;
    }
    return true;
}

FormatNode::~FormatNode() {
    if (stream_ != nullptr) {
        // The listener goes first, so that the state change caused by destroying the stream does
        // not reach changed_ and through it the owner.
        spa_hook_remove(&streamListener_);
        pw_stream_destroy(stream_);
    }
}

void FormatNode::stateChanged(pw_stream_state old, pw_stream_state state, const char* error) {
    if (state == PW_STREAM_STATE_ERROR) {
        log_("the PipeWire stream of \"" + profile_.description +
             "\" failed: " + (error != nullptr ? error : "no reason given"));
    }
    // States are ordered, with paused above connecting and below streaming. Coming up to paused
    // means the node now exists and has an id; falling back from streaming to paused is not logged
    // again.
    if (state == PW_STREAM_STATE_PAUSED && old < PW_STREAM_STATE_PAUSED) {
        log_("published \"" + profile_.description + "\" as PipeWire node " + profile_.name +
             " (id " + std::to_string(pw_stream_get_node_id(stream_)) + ")");
    }
    const bool streaming = state == PW_STREAM_STATE_STREAMING;
    // A frame left from before the pause would be stale when streaming resumes.
    if (!streaming) pending_.reset();
    if (streaming != streaming_) {
        // Set before changed_() runs, so that the owner reads the new value from streaming().
        streaming_ = streaming;
        changed_();
    }
}

// Takes the format PipeWire settled on, works out the frame size and stride that process() relies
// on, and answers with the buffer and header parameters, from which the buffers are then
// allocated.
void FormatNode::formatChanged(const spa_pod* format) {
    // A null format means that the negotiated one was cleared; the last values stay until a new
    // one arrives.
    if (format == nullptr) return;
    spa_video_info_raw info{};
    std::optional<PixelFormat> chosen;
    if (spa_format_video_raw_parse(format, &info) >= 0) chosen = fromSpa(info.format);
    // Covers three cases: a format that does not parse, one with no PixelFormat equivalent, and
    // one this node did not offer.
    if (!chosen || std::find(profile_.formats.begin(), profile_.formats.end(), *chosen) ==
                       profile_.formats.end()) {
        pw_stream_set_error(stream_, -EINVAL, "a format the node does not offer");
        return;
    }
    format_ = *chosen;
    const FrameLayout layout = frameLayout(format_, source_.width, source_.height);
    frameSize_ = layout.size;
    stride_ = layout.stride[0];
    log_("\"" + profile_.description + "\" streams " + formatName(format_));
    std::uint8_t storage[512];
    spa_pod_builder builder;
    spa_pod_builder_init(&builder, storage, sizeof storage);
    const spa_pod* params[] = {buffersParam(&builder, layout), headerMetaParam(&builder)};
    pw_stream_update_params(stream_, params, 2);
}

// Keeps one frame at most. If two frames arrive before a cycle, received grows by 2 and superseded
// by 1, and only the second is written.
void FormatNode::offer(cm::SampleBuffer frame) {
    ++counters_.received;
    if (pending_) ++counters_.superseded;
    pending_ = std::move(frame);
}

void FormatNode::cycle() {
    // Driving: this frame is the cycle. Following another driver: its next cycle takes the frame.
    if (pending_ && pw_stream_is_driving(stream_)) pw_stream_trigger_process(stream_);
}

// Runs once per graph cycle, whether or not there is a new frame; without one it queues nothing.
void FormatNode::process() {
    if (!pending_) return;
    // Taken out before a buffer is sought, so a frame that finds none is dropped and not retried
    // in a later cycle.
    const cm::SampleBuffer frame = std::exchange(pending_, nullptr);
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
    if (buffer == nullptr) {
        ++counters_.noBuffer;
        return;
    }
    spa_buffer* b = buffer->buffer;
    spa_data* data = b->n_datas >= 1 ? &b->datas[0] : nullptr;
    // The order of the checks matters: fill_ runs only once the memory is known to be mapped and
    // large enough for a frame of the negotiated format.
    const bool filled =
        data != nullptr && data->data != nullptr && data->maxsize >= frameSize_ &&
        fill_(frame, format_, static_cast<std::uint8_t*>(data->data), data->maxsize);
    if (!filled) {
        // An output buffer cannot be handed back unused: it goes out empty and marked corrupted.
        ++counters_.unfit;
        if (data != nullptr) {
            data->chunk->size = 0;
            data->chunk->flags = SPA_CHUNK_FLAG_CORRUPTED;
        }
        pw_stream_queue_buffer(stream_, buffer);
        return;
    }
    ++counters_.sent;
    data->chunk->offset = 0;
    data->chunk->size = static_cast<std::uint32_t>(frameSize_);
    data->chunk->stride = static_cast<std::int32_t>(stride_);
    data->chunk->flags = SPA_CHUNK_FLAG_NONE;
    // The header is there only if it was negotiated; without it the frame still goes out, just
    // unstamped.
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(b, SPA_META_Header, sizeof(spa_meta_header)))) {
        const cm::Time pts = cm::sampleBufferGetPresentationTimeStamp(frame);
        header->flags = 0;
        header->offset = 0;
        // A frame without a valid time gets -1 and not 0, which would pass for a real timestamp.
        header->pts = (pts.flags & cm::kTimeFlags_Valid) ? toNS(pts) : -1;
        header->dts_offset = 0;
        // Counts the stamped frames only, so dropped frames leave no gap in the numbers.
        header->seq = sequence_++;
    }
    pw_stream_queue_buffer(stream_, buffer);
}

}  // namespace hostos::tools::pipewire
