// One camera as a PipeWire driver node: negotiation, the camera's start and stop, and the copy of
// each frame into a PipeWire buffer.
#include "pipewire/CameraNode.h"

#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstring>
#include <utility>

#include "hostos/cmio.h"

namespace hostos::tools::pipewire {

namespace {

constexpr std::uint32_t kBytesPerPixel = 4;
constexpr std::int32_t kBuffersDefault = 4, kBuffersMin = 2, kBuffersMax = 16;

std::int64_t toNS(cm::Time t) {
    return cm::timeConvertScale(t, 1'000'000'000, cm::kTimeRoundingMethod_RoundHalfAwayFromZero)
        .value;
}

spa_pod* videoFormat(spa_pod_builder* b, std::uint32_t id, spa_video_format format,
                     const CameraSource& source) {
    spa_video_info_raw info{};
    info.format = format;
    info.size.width = source.width;
    info.size.height = source.height;
    info.framerate.num = source.rateNum;
    info.framerate.denom = source.rateDen;
    return spa_format_video_raw_build(b, id, &info);
}

spa_pod* buffersParam(spa_pod_builder* b, std::uint32_t stride, std::uint32_t height) {
    spa_pod_frame object, choice;
    spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
    spa_pod_builder_prop(b, SPA_PARAM_BUFFERS_buffers, 0);
    spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_int(b, kBuffersDefault);
    spa_pod_builder_int(b, kBuffersMin);
    spa_pod_builder_int(b, kBuffersMax);
    spa_pod_builder_pop(b, &choice);
    spa_pod_builder_prop(b, SPA_PARAM_BUFFERS_blocks, 0);
    spa_pod_builder_int(b, 1);
    spa_pod_builder_prop(b, SPA_PARAM_BUFFERS_size, 0);
    spa_pod_builder_int(b, static_cast<std::int32_t>(stride * height));
    spa_pod_builder_prop(b, SPA_PARAM_BUFFERS_stride, 0);
    spa_pod_builder_int(b, static_cast<std::int32_t>(stride));
    spa_pod_builder_prop(b, SPA_PARAM_BUFFERS_dataType, 0);
    spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Flags, 0);
    spa_pod_builder_int(b, (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr));
    spa_pod_builder_pop(b, &choice);
    return static_cast<spa_pod*>(spa_pod_builder_pop(b, &object));
}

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

// What the platform's queue callback needs: it only wakes the loop.
struct CameraNode::Wake {
    pw_loop* loop = nullptr;
    spa_source* event = nullptr;

    static void onQueueAltered(cmio::ObjectID, void*, void* refCon) {
        auto* wake = static_cast<Wake*>(refCon);
        pw_loop_signal_event(wake->loop, wake->event);
    }
};

CameraNode::CameraNode(pw_loop* loop, CameraSource source, Log log)
    : loop_(loop),
      source_(std::move(source)),
      log_(std::move(log)),
      wake_(new Wake{loop, nullptr}) {
    stride_ = source_.width * kBytesPerPixel;
    streamEvents_.version = PW_VERSION_STREAM_EVENTS;
    streamEvents_.state_changed = [](void* data, pw_stream_state old, pw_stream_state state,
                                     const char* error) {
        static_cast<CameraNode*>(data)->stateChanged(old, state, error);
    };
    streamEvents_.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
        if (id == SPA_PARAM_Format) static_cast<CameraNode*>(data)->formatChanged(param);
    };
    streamEvents_.process = [](void* data) { static_cast<CameraNode*>(data)->process(); };
}

std::unique_ptr<CameraNode> CameraNode::create(pw_loop* loop, pw_core* core, CameraSource source,
                                               Log log, std::string* why) {
    std::unique_ptr<CameraNode> node(new CameraNode(loop, std::move(source), std::move(log)));
    CameraNode* self = node.get();
    self->wake_->event = pw_loop_add_event(
        loop, [](void* data, std::uint64_t) { static_cast<CameraNode*>(data)->takeFrames(); },
        self);
    if (self->wake_->event == nullptr) {
        *why = "cannot add a loop event for \"" + self->source_.name + "\"";
        return nullptr;
    }
    const cmio::OSStatus status = cmio::streamCopyBufferQueue(
        self->source_.stream, &Wake::onQueueAltered, self->wake_.get(), &self->queue_);
    if (status != cmio::kCMIOHardwareNoError || !self->queue_) {
        *why = "no buffer queue for the source stream of \"" + self->source_.name +
               "\": " + statusText(status);
        return nullptr;
    }
    if (!self->connect(core, why)) return nullptr;
    return node;
}

bool CameraNode::connect(pw_core* core, std::string* why) {
    pw_properties* props =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                          PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_MEDIA_CLASS, "Video/Source",
                          PW_KEY_NODE_NAME, nodeName(source_.uid).c_str(), PW_KEY_NODE_DESCRIPTION,
                          source_.name.c_str(), PW_KEY_NODE_NICK, source_.name.c_str(), nullptr);
    pw_properties_set(props, "hostos.device.uid", source_.uid.c_str());
    stream_ = pw_stream_new(core, source_.name.c_str(), props);  // takes props
    if (stream_ == nullptr) {
        *why = "PipeWire refused a stream for \"" + source_.name + "\": " + std::strerror(errno);
        return false;
    }
    pw_stream_add_listener(stream_, &streamListener_, &streamEvents_, this);

    std::uint8_t storage[1024];
    spa_pod_builder builder;
    spa_pod_builder_init(&builder, storage, sizeof storage);
    const spa_pod* formats[] = {
        videoFormat(&builder, SPA_PARAM_EnumFormat, SPA_VIDEO_FORMAT_BGRA, source_),
        videoFormat(&builder, SPA_PARAM_EnumFormat, SPA_VIDEO_FORMAT_BGRx, source_),
    };
    const int result = pw_stream_connect(
        stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), formats,
        2);
    if (result < 0) {
        *why = "PipeWire refused to connect the stream of \"" + source_.name +
               "\": " + std::strerror(-result);
        return false;
    }
    return true;
}

CameraNode::~CameraNode() {
    if (stream_ != nullptr) {
        spa_hook_remove(&streamListener_);
        pw_stream_destroy(stream_);
    }
    stopCamera();
    pending_.reset();
    if (queue_) {
        cm::SimpleQueue none;
        if (cmio::streamCopyBufferQueue(source_.stream, nullptr, nullptr, &none) !=
            cmio::kCMIOHardwareNoError) {
            // The daemon is gone, and with it whatever could still call back; the wake stays
            // allocated rather than risk a late call into freed memory.
            wake_.release();
        }
        queue_.reset();
    }
    if (wake_ && wake_->event != nullptr) pw_loop_destroy_source(loop_, wake_->event);
}

void CameraNode::startCamera() {
    if (cameraStarted_) return;
    const cmio::OSStatus status = cmio::deviceStartStream(source_.device, source_.stream);
    if (status != cmio::kCMIOHardwareNoError) {
        log_("the camera \"" + source_.name + "\" did not start: " + statusText(status));
        return;
    }
    cameraStarted_ = true;
    ++counters_.starts;
    log_("started \"" + source_.name + "\" for PipeWire");
}

void CameraNode::stopCamera() {
    if (!cameraStarted_) return;
    cmio::deviceStopStream(source_.device, source_.stream);
    cameraStarted_ = false;
    // Frames still queued belong to the run that ended.
    while (queue_ && cm::simpleQueueDequeue(queue_)) {
    }
    pending_.reset();
    log_("stopped \"" + source_.name + "\": no PipeWire consumer streams it");
}

void CameraNode::stateChanged(pw_stream_state old, pw_stream_state state, const char* error) {
    if (state == PW_STREAM_STATE_ERROR) {
        log_("the PipeWire stream of \"" + source_.name +
             "\" failed: " + (error != nullptr ? error : "no reason given"));
    }
    if (state == PW_STREAM_STATE_PAUSED && old < PW_STREAM_STATE_PAUSED) {
        log_("published \"" + source_.name + "\" as PipeWire node " + nodeName(source_.uid) +
             " (id " + std::to_string(pw_stream_get_node_id(stream_)) + ")");
    }
    streaming_ = state == PW_STREAM_STATE_STREAMING;
    if (streaming_) {
        startCamera();
    } else {
        stopCamera();
    }
}

void CameraNode::formatChanged(const spa_pod* format) {
    if (format == nullptr) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(format, &info) < 0 ||
        (info.format != SPA_VIDEO_FORMAT_BGRA && info.format != SPA_VIDEO_FORMAT_BGRx)) {
        pw_stream_set_error(stream_, -EINVAL, "only BGRA and BGRx are offered");
        return;
    }
    std::uint8_t storage[512];
    spa_pod_builder builder;
    spa_pod_builder_init(&builder, storage, sizeof storage);
    const spa_pod* params[] = {buffersParam(&builder, stride_, source_.height),
                               headerMetaParam(&builder)};
    pw_stream_update_params(stream_, params, 2);
}

void CameraNode::takeFrames() {
    while (queue_) {
        cm::SampleBuffer frame = cm::simpleQueueDequeue(queue_);
        if (!frame) break;
        ++counters_.received;
        if (pending_) ++counters_.superseded;
        pending_ = std::move(frame);
    }
    if (!streaming_) {
        pending_.reset();
        return;
    }
    // Driving: this frame is the cycle. Following another driver: its next cycle takes the frame.
    if (pending_ && pw_stream_is_driving(stream_)) pw_stream_trigger_process(stream_);
}

void CameraNode::process() {
    if (!pending_) return;
    const cm::SampleBuffer frame = std::exchange(pending_, nullptr);
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
    if (buffer == nullptr) {
        ++counters_.noBuffer;
        return;
    }
    if (fill(buffer, frame)) {
        ++counters_.sent;
    } else {
        // An output buffer cannot be handed back unused: it goes out empty and marked corrupted.
        ++counters_.unfit;
        buffer->buffer->datas[0].chunk->size = 0;
        buffer->buffer->datas[0].chunk->flags = SPA_CHUNK_FLAG_CORRUPTED;
    }
    pw_stream_queue_buffer(stream_, buffer);
}

bool CameraNode::fill(pw_buffer* buffer, const cm::SampleBuffer& frame) {
    spa_buffer* b = buffer->buffer;
    if (b->n_datas < 1 || b->datas[0].data == nullptr) return false;
    spa_data& data = b->datas[0];
    const std::size_t size = std::size_t(stride_) * source_.height;
    if (data.maxsize < size) return false;

    const cv::ImageBuffer image = cm::sampleBufferGetImageBuffer(frame);
    if (!image || cv::pixelBufferGetWidth(image) != source_.width ||
        cv::pixelBufferGetHeight(image) != source_.height ||
        cv::pixelBufferLockBaseAddress(image, cv::kPixelBufferLock_ReadOnly) !=
            cv::kReturnSuccess) {
        return false;
    }
    const auto* base = static_cast<const std::uint8_t*>(cv::pixelBufferGetBaseAddress(image));
    const std::size_t from = cv::pixelBufferGetBytesPerRow(image);
    auto* to = static_cast<std::uint8_t*>(data.data);
    if (base != nullptr) {
        if (from == stride_) {
            std::memcpy(to, base, size);
        } else {
            for (std::uint32_t y = 0; y < source_.height; ++y) {
                std::memcpy(to + std::size_t(y) * stride_, base + std::size_t(y) * from, stride_);
            }
        }
    }
    cv::pixelBufferUnlockBaseAddress(image, cv::kPixelBufferLock_ReadOnly);
    if (base == nullptr) return false;

    data.chunk->offset = 0;
    data.chunk->size = static_cast<std::uint32_t>(size);
    data.chunk->stride = static_cast<std::int32_t>(stride_);
    data.chunk->flags = SPA_CHUNK_FLAG_NONE;
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(b, SPA_META_Header, sizeof(spa_meta_header)))) {
        const cm::Time pts = cm::sampleBufferGetPresentationTimeStamp(frame);
        header->flags = 0;
        header->offset = 0;
        header->pts = (pts.flags & cm::kTimeFlags_Valid) ? toNS(pts) : -1;
        header->dts_offset = 0;
        header->seq = sequence_++;
    }
    return true;
}

}  // namespace hostos::tools::pipewire
