// One camera in PipeWire: its device and nodes, the camera's start and stop, and each frame's
// picture written into the nodes' buffers.
#include "tools/pipewire/CameraNode.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "hostos/cmio.h"

namespace hostos::tools::pipewire {

namespace {
// How long no node may stream before the camera stops.
constexpr std::chrono::milliseconds kStopGrace{1000};
}  // namespace

NodeProfile cameraNodeProfile(const CameraSource& source) {
    return {nodeName(source.uid),
            source.name,
            "hostos:" + source.uid,
            {PixelFormat::I420, PixelFormat::NV12, PixelFormat::YUY2, PixelFormat::BGRA},
            true,
            1000};
}

// The ".rgb" suffix keeps the two nodes of one camera apart. counters() uses the profile name as
// its map key, so equal names would merge their entries.
NodeProfile rgbNodeProfile(const CameraSource& source) {
    return {nodeName(source.uid) + ".rgb",
            source.name + " (RGB)",
            "hostos:" + source.uid + ":rgb",
            {PixelFormat::BGRA, PixelFormat::BGRx},
            false,
            900};
}

// What the platform's queue callback needs: it only wakes the loop.
struct CameraNode::Wake {
    pw_loop* loop = nullptr;
    spa_source* event = nullptr;

    // Runs on the platform's thread, so it touches nothing of the CameraNode and only signals the
    // event, which makes the loop call takeFrames on its own thread. refCon is the Wake and not
    // the node, because the Wake may have to outlive the node.
    static void onQueueAltered(cmio::ObjectID, void*, void* refCon) {
        auto* wake = static_cast<Wake*>(refCon);
        pw_loop_signal_event(wake->loop, wake->event);
    }
};

CameraNode::CameraNode(pw_loop* loop, CameraSource source, Log log)
    : loop_(loop),
      source_(std::move(source)),
      log_(std::move(log)),
      wake_(new Wake{loop, nullptr}) {}

std::unique_ptr<CameraNode> CameraNode::create(pw_loop* loop, pw_core* core, CameraSource source,
                                               Log log, std::string* why) {
    // From here on the unique_ptr owns the half-built node, so each early return runs the
    // destructor, which therefore has to cope with a missing event, timer, queue or device.
    std::unique_ptr<CameraNode> node(new CameraNode(loop, std::move(source), std::move(log)));
    CameraNode* self = node.get();
    // The event has to exist before streamCopyBufferQueue registers the callback below, since a
    // frame may arrive at once and the callback signals this event without checking it.
    self->wake_->event = pw_loop_add_event(
        loop, [](void* data, std::uint64_t) { static_cast<CameraNode*>(data)->takeFrames(); },
        self);
    self->settle_ = pw_loop_add_timer(
        loop, [](void* data, std::uint64_t) { static_cast<CameraNode*>(data)->settle(); }, self);
    if (self->wake_->event == nullptr || self->settle_ == nullptr) {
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
    // Success here can mean that only the device object was handed to PipeWire; the nodes then
    // follow from a callback on the loop.
    if (!self->connect(core, why)) return nullptr;
    return node;
}

bool CameraNode::connect(pw_core* core, std::string* why) {
    // The nodes name their device when they are made, so they follow the device's export.
    std::string refusal;
    device_ = DeviceObject::create(
        core,
        {{PW_KEY_MEDIA_CLASS, "Video/Device"},
         {PW_KEY_DEVICE_API, "hostos"},
         {PW_KEY_DEVICE_NAME, deviceName(source_.uid)},
         {PW_KEY_DEVICE_DESCRIPTION, source_.name},
         {PW_KEY_DEVICE_NICK, source_.name},
         {PW_KEY_OBJECT_PATH, "hostos:" + source_.uid},
         {"api.hostos.uid", source_.uid}},
        [this, core](std::uint32_t id) { publishNodes(core, id); },
        [this, core](const std::string& error) {
            log_("PipeWire refused the device object of \"" + source_.name + "\" (" + error +
                 "); its nodes are published without one");
            publishNodes(core, SPA_ID_INVALID);
        },
        &refusal);
    // This is a refusal on the spot, while the callback above handles one that PipeWire reports
    // later. Here the nodes are made directly, so their failure can still reach the caller through
    // `why`; from the callbacks it can only be logged.
    if (!device_) {
        log_("no device object for \"" + source_.name + "\": " + refusal);
        return publishNodes(core, SPA_ID_INVALID, why);
    }
    return true;
}

bool CameraNode::publishNodes(pw_core* core, std::uint32_t device, std::string* why) {
    // Both device callbacks lead here, and an error may still arrive after the device was bound.
    // This check keeps a second call from publishing the nodes twice.
    if (!nodes_.empty()) return true;
    // This lambda and the streaming callback below capture `this`, so the nodes must not outlive
    // the CameraNode. The destructor clears them first for that reason.
    const auto fill = [this](const cm::SampleBuffer& frame, PixelFormat format, std::uint8_t* to,
                             std::size_t capacity) {
        return this->fill(frame, format, to, capacity);
    };
    std::string refusal;
    // The order matters: counters() books the camera's starts under the first node.
    for (NodeProfile profile : {cameraNodeProfile(source_), rgbNodeProfile(source_)}) {
        auto node = FormatNode::create(
            core, device, source_, std::move(profile), log_, fill, [this] { streamingChanged(); },
            &refusal);
        if (!node) {
            if (why != nullptr) {
                *why = refusal;
            } else {
                log_(refusal);
            }
            return false;
        }
        nodes_.push_back(std::move(node));
    }
    return true;
}

CameraNode::~CameraNode() {
    // The nodes and the device go first because their callbacks reach into this object. With
    // nodes_ empty, stopCamera only has the stream to stop and the queue to drain. The queue and
    // the loop sources come last, as the platform may signal the event until its callback is
    // withdrawn.
    nodes_.clear();
    device_.reset();
    stopCamera();
    if (queue_) {
        // Asking for the queue again with a null callback replaces the registration made in
        // create, so the Wake is no longer referenced by the platform.
        cm::SimpleQueue none;
        if (cmio::streamCopyBufferQueue(source_.stream, nullptr, nullptr, &none) !=
            cmio::kCMIOHardwareNoError) {
            // The daemon is gone, and with it whatever could still call back; the wake stays
            // allocated rather than risk a late call into freed memory.
            wake_.release();
        }
        queue_.reset();
    }
    // When the Wake was released above, its event is left in place as well, because a late
    // callback would still signal it. The timer is used only by this object and can go in either
    // case.
    if (wake_ && wake_->event != nullptr) pw_loop_destroy_source(loop_, wake_->event);
    if (settle_ != nullptr) pw_loop_destroy_source(loop_, settle_);
}

void CameraNode::startCamera() {
    if (cameraStarted_) return;
    const cmio::OSStatus status = cmio::deviceStartStream(source_.device, source_.stream);
    // A failed start leaves cameraStarted_ false, so the next streaming change with a streaming
    // node tries again. starts_ counts successful starts only.
    if (status != cmio::kCMIOHardwareNoError) {
        log_("the camera \"" + source_.name + "\" did not start: " + statusText(status));
        return;
    }
    cameraStarted_ = true;
    ++starts_;
    log_("started \"" + source_.name + "\" for PipeWire");
}

void CameraNode::stopCamera() {
    // Makes the call harmless when the camera never started, as in a destructor that follows a
    // failed create.
    if (!cameraStarted_) return;
    cmio::deviceStopStream(source_.device, source_.stream);
    cameraStarted_ = false;
    // Frames still queued belong to the run that ended.
    while (queue_ && cm::simpleQueueDequeue(queue_)) {
    }
    for (auto& node : nodes_) node->drop();
    log_("stopped \"" + source_.name + "\": no PipeWire consumer streams it");
}

bool CameraNode::anyStreaming() const {
    return std::any_of(nodes_.begin(), nodes_.end(), [](const auto& n) { return n->streaming(); });
}

void CameraNode::streamingChanged() {
    if (anyStreaming()) {
        // Disarming comes before the start, so a stop still pending from an earlier pause cannot
        // hit a camera that is wanted again.
        pw_loop_update_timer(loop_, settle_, nullptr, nullptr, false);  // disarmed
        startCamera();
        return;
    }
    // PipeWire pauses a node and starts it again when it links or unlinks one of several
    // consumers; the camera keeps running through that.
    timespec after{};
    // The grace period is split because tv_nsec must stay below one billion: 1000 ms gives 1 s and
    // 0 ns, and 1500 ms would give 1 s and 500,000,000 ns.
    after.tv_sec = kStopGrace.count() / 1000;
    after.tv_nsec = (kStopGrace.count() % 1000) * 1'000'000;
    // Without an interval the timer fires once, and the time is relative to now. Another change
    // with no node streaming sets it anew, so the wait starts over.
    pw_loop_update_timer(loop_, settle_, &after, nullptr, false);
}

void CameraNode::settle() {
    // The state is checked again at expiry, so the camera stops only if no node streams at that
    // moment.
    if (!anyStreaming()) stopCamera();
}

std::map<std::string, NodeCounters> CameraNode::counters() const {
    std::map<std::string, NodeCounters> all;
    for (const auto& node : nodes_) all[node->profile().name] = node->counters();
    // Starts belong to the camera and not to a node, so they are added to the first node's entry
    // here. Before the nodes are published the map is simply empty.
    if (!nodes_.empty()) all[nodes_.front()->profile().name].starts = starts_;
    return all;
}

void CameraNode::takeFrames() {
    // One wake-up can stand for several queued frames, so the queue is emptied each time; stopping
    // after one frame would leave the rest waiting for a later signal. Frames that arrive while no
    // node streams are taken out and discarded.
    while (queue_) {
        cm::SampleBuffer frame = cm::simpleQueueDequeue(queue_);
        if (!frame) break;
        for (auto& node : nodes_) {
            if (node->streaming()) node->offer(frame);
        }
    }
    // Cycles run after the queue is empty: three waiting frames mean three offers to a streaming
    // node but a single cycle.
    for (auto& node : nodes_) {
        if (node->streaming()) node->cycle();
    }
}

bool CameraNode::fill(const cm::SampleBuffer& frame, PixelFormat format, std::uint8_t* to,
                      std::size_t capacity) {
    // Checked before anything is written, since convertFrame is given no capacity. The size is
    // that of the published picture in the node's own format.
    if (capacity < frameLayout(format, source_.width, source_.height).size) return false;
    const cv::ImageBuffer image = cm::sampleBufferGetImageBuffer(frame);
    // The picture must match the published size exactly, as nothing here scales. The lock is the
    // last condition, so a picture that fails an earlier one returns without needing an unlock.
    if (!image || cv::pixelBufferGetWidth(image) != source_.width ||
        cv::pixelBufferGetHeight(image) != source_.height ||
        cv::pixelBufferLockBaseAddress(image, cv::kPixelBufferLock_ReadOnly) !=
            cv::kReturnSuccess) {
        return false;
    }
    const auto* base = static_cast<const std::uint8_t*>(cv::pixelBufferGetBaseAddress(image));
    const std::size_t from = cv::pixelBufferGetBytesPerRow(image);
    // Source pixels take four bytes, and rows may be padded. At a width of 1280 a row needs 5120
    // bytes: 5184 is accepted, 5000 is refused.
    if (base != nullptr && from >= std::size_t(source_.width) * 4) {
        convertFrame(format, base, from, source_.width, source_.height, to);
    }
    // Reached whether or not a conversion took place, so each successful lock is paired with an
    // unlock.
    cv::pixelBufferUnlockBaseAddress(image, cv::kPixelBufferLock_ReadOnly);
    return base != nullptr && from >= std::size_t(source_.width) * 4;
}

const FormatNode* CameraNode::nodeOf(std::uint32_t nodeId) const {
    for (const auto& node : nodes_) {
        // SPA_ID_INVALID never matches, even if a node reports that value as its own id.
        if (nodeId != SPA_ID_INVALID && node->nodeId() == nodeId) return node.get();
    }
    return nullptr;
}

}  // namespace hostos::tools::pipewire
