// The camera's output and sink streams: formats, properties, reader counting, the sink stream's
// start and stop and its consumption loop.
#include "extension/CameraStream.h"

#include <hostos/dispatch.h>

#include <new>
#include <utility>

#include "common/Geometry.h"
#include "extension/CameraDevice.h"
#include "extension/HostClock.h"
#include "extension/WriterTrust.h"

namespace orvane {

namespace {

// Implements both streams of the camera in one class, with sink_ choosing the branch. On the
// output stream, start and stop count readers and switch the device's frame clock. On the sink
// stream, authorisation records the writer, start opens a generation, and then consume and
// consumed take turns: the first requests a buffer, the second passes it to the device and
// schedules the next request. A sink start is refused until authorisation has succeeded, and
// because stop forgets the writer, each restart after a stop needs authorisation again.
cm::Time frameDuration() {
    return cm::timeMake(kFrameDurationValue, kFrameDurationTimescale);
}

}  // namespace

std::shared_ptr<CameraStream> CameraStream::initWithOwner(std::weak_ptr<CameraDevice> owner,
                                                          bool sink, cm::FormatDescription format) {
    std::shared_ptr<CameraStream> self(new (std::nothrow) CameraStream());
    if (!self) return nullptr;
    self->trustCheck_ = trustedWriter;

    self->owner_ = std::move(owner);
    self->sink_ = sink;

    // The list holds one format with a single frame duration, which is why setStreamProperties
    // accepts only index 0 and that duration.
    self->formats_ = {cmio::ExtensionStreamFormat::streamFormatWithFormatDescription(
        std::move(format), frameDuration(), frameDuration(), std::nullopt)};

    self->availableProperties_ = {cmio::CMIOExtensionPropertyStreamActiveFormatIndex,
                                  cmio::CMIOExtensionPropertyStreamFrameDuration};
    // These two keys belong to the sink alone; streamPropertiesForProperties sets their values
    // under the same condition, so the two places must change together.
    if (sink) {
        self->availableProperties_.insert(cmio::CMIOExtensionPropertyStreamSinkBufferQueueSize);
        self->availableProperties_.insert(
            cmio::CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup);
    }

    // A malformed constant gives no identifier and so no platform stream; the device then refuses
    // to build.
    const std::optional<ns::UUID> streamID =
        ns::UUID::fromString(sink ? kSinkStreamUUID : kOutputStreamUUID);
    if (streamID) {
        self->stream_ =
            cmio::ExtensionStream::create(sink ? "Orvane Input" : "Orvane Camera", *streamID,
                                          sink ? cmio::CMIOExtensionStreamDirectionSink
                                               : cmio::CMIOExtensionStreamDirectionSource,
                                          cmio::CMIOExtensionStreamClockTypeHostTime, self.get());
    }
    return self;
}

CameraStream::~CameraStream() = default;

std::vector<cmio::ExtensionStreamFormatRef> CameraStream::formats() {
    mainThread_.assertOnMainThread();
    return formats_;
}

cmio::PropertySet CameraStream::availableProperties() {
    mainThread_.assertOnMainThread();
    return availableProperties_;
}

std::shared_ptr<cmio::ExtensionStreamProperties> CameraStream::streamPropertiesForProperties(
    const cmio::PropertySet&, cmio::ErrorLocation) {
    mainThread_.assertOnMainThread();
    auto properties = cmio::ExtensionStreamProperties::streamPropertiesWithDictionary({});
    properties->setActiveFormatIndex(ns::Number::numberWithInt(0));
    properties->setFrameDuration(cm::timeCopyAsDictionary(frameDuration(), cf::kAllocatorDefault));
    if (sink_) {
        properties->setSinkBufferQueueSize(ns::Number::numberWithInt(1));
        properties->setSinkBuffersRequiredForStartup(ns::Number::numberWithInt(1));
    }
    return properties;
}

bool CameraStream::setStreamProperties(const cmio::ExtensionStreamProperties& streamProperties,
                                       cmio::ErrorLocation) {
    mainThread_.assertOnMainThread();
    // A property missing from the write is not tested, so an empty write succeeds.
    if (const auto& index = streamProperties.activeFormatIndex(); index && index->intValue() != 0) {
        return false;
    }
    if (const auto& duration = streamProperties.frameDuration()) {
        // Compared as times, not as number pairs: 2/60 s equals 1/30 s and is accepted.
        return cm::timeCompare(cm::timeMakeFromDictionary(&*duration), frameDuration()) == 0;
    }
    return true;
}

bool CameraStream::authorizedToStartStreamForClient(const cmio::ExtensionClientRef& client) {
    mainThread_.assertOnMainThread();
    if (!sink_) return true;
    if (!client) return false;
    // The test and the store below are not interleaved with any other access: every write of the
    // writer happens on this queue. The lock only serves readers on other threads.
    const cmio::ExtensionClientRef current = writer();
    // The current writer may ask again. It still goes through the trust check, and a refusal there
    // leaves the recorded writer as it was.
    if (current && !current->clientID().isEqual(client->clientID())) return false;
    // An empty check counts as a refusal; calling an empty std::function would throw.
    if (!trustCheck_ || !trustCheck_(*client)) return false;
    // Taken only now because writer() above locks the same non-recursive mutex; holding it across
    // that call would deadlock.
    std::lock_guard lock(writerMutex_);
    writer_ = client;
    return true;
}

bool CameraStream::startStreamAndReturnError(cmio::ErrorLocation) {
    mainThread_.assertOnMainThread();
    if (!sink_) {
        // The test sees the count before the increment: going from 0 to 1 starts the clock, going
        // from 1 to 2 only counts.
        if (readerCount_++ == 0) {
            running_ = true;
            if (auto device = owner_.lock()) device->start();
        }
        return true;
    }
    if (!writer()) return false;
    // A repeated start must not open a new generation, since that would void the answer to the
    // request already outstanding.
    if (running_) return true;
    running_ = true;
    // Raised before consume, which compares its argument with this field. From 0, a start gives 1,
    // a stop 2 and the next start 3, so a late answer to generation 1 is ignored.
    ++generation_;
    consume(generation_);
    return true;
}

bool CameraStream::stopStreamAndReturnError(cmio::ErrorLocation) {
    mainThread_.assertOnMainThread();
    if (!sink_) {
        // The count is unsigned: decrementing 0 would wrap to the largest value, and the next
        // start would no longer see 0 and would leave the clock off.
        if (readerCount_ == 0) return true;
        if (--readerCount_ == 0) {
            running_ = false;
            if (auto device = owner_.lock()) device->stop();
        }
        return true;
    }
    // Runs in full even when the sink is not running, so a writer that was authorised but never
    // started is forgotten too.
    running_ = false;
    ++generation_;
    {
        std::lock_guard lock(writerMutex_);
        writer_.reset();
    }
    if (auto device = owner_.lock()) device->clear();
    return true;
}

void CameraStream::consume(std::uint64_t g) {
    mainThread_.assertOnMainThread();
    const cmio::ExtensionClientRef client = writer();
    // A delayed task can arrive after a stop and a restart. Without the generation test the old
    // loop would go on beside the new one, with two requests outstanding.
    if (!running_ || g != generation_ || !client || !stream_) return;
    // The completion runs on a platform thread: it reads and writes nothing of this stream. Its own
    // reference to the buffer (the argument) travels on into the main-queue task.
    stream_->consumeSampleBufferFromClient(
        client,
        [self = shared_from_this(), g](cm::SampleBuffer sampleBuffer, std::uint64_t sequenceNumber,
                                       cmio::ExtensionStreamDiscontinuityFlags,
                                       bool hasMoreSampleBuffers, std::optional<ns::Error> error) {
            // The buffer is moved into the task, and mutable lets the task move it on to consumed.
            // In a const closure std::move would merely copy, leaving a second reference until the
            // task is destroyed.
            dispatch::async(dispatch::getMainQueue(),
                            [self, g, sampleBuffer = std::move(sampleBuffer), sequenceNumber,
                             hasMoreSampleBuffers, error = std::move(error)]() mutable {
                                self->consumed(g, std::move(sampleBuffer), sequenceNumber,
                                               hasMoreSampleBuffers, error);
                            });
        });
}

void CameraStream::consumed(std::uint64_t g, cm::SampleBuffer sampleBuffer,
                            std::uint64_t sequenceNumber, bool hasMoreSampleBuffers,
                            const std::optional<ns::Error>& error) {
    mainThread_.assertOnMainThread();
    // running_ alone is not enough: after a stop and a restart it is true again, and only the
    // generation shows that this answer is old.
    if (running_ && generation_ == g) {
        // An error or an empty buffer skips the delivery but not the scheduling below, so one
        // failed request does not end the loop.
        if (sampleBuffer && !error) {
            if (auto device = owner_.lock()) device->receive(sampleBuffer);
            // Reported for each buffer that arrives without error, even one whose picture the
            // device drops for its size or pixel format.
            stream_->notifyScheduledOutputChanged(
                cmio::ExtensionScheduledOutput::scheduledOutputWithSequenceNumber(sequenceNumber,
                                                                                  nowNS()));
        }
        // Always a new task, even without delay, so that one answer never recurses into the next.
        const std::int64_t delay = hasMoreSampleBuffers ? 0 : std::int64_t{kFramePeriodNS};
        // With more buffers waiting the delay is 0, otherwise one frame period of 33,333,333 ns. A
        // stop during the wait needs no cancelling, as consume tests the generation again.
        dispatch::after(dispatch::time(dispatch::TIME_NOW, delay), dispatch::getMainQueue(),
                        [self = shared_from_this(), g] { self->consume(g); });
    }
    // Every path releases this task's reference to the buffer here, not when the task is destroyed.
    sampleBuffer.reset();
}

cmio::ExtensionClientRef CameraStream::writer() const {
    // The returned reference is copied before the lock is released, so it stays valid for the
    // caller even if the writer is reset right afterwards.
    std::lock_guard lock(writerMutex_);
    return writer_;
}

bool CameraStream::running() const {
    mainThread_.assertOnMainThread();
    return running_;
}

std::uint64_t CameraStream::readerCount() const {
    mainThread_.assertOnMainThread();
    return readerCount_;
}

std::uint64_t CameraStream::generation() const {
    mainThread_.assertOnMainThread();
    return generation_;
}

}  // namespace orvane
