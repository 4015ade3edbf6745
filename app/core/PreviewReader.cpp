/*
 * Reads the camera's stream on a thread of its own and hands scaled pictures to the window one at
 * a time. The stream's callback signals a semaphore; the thread wakes, empties the queue, scales a
 * buffer and emits it, then drops buffers until frameShown() clears pending_. The flags are atomic
 * and the target size has a mutex, because the calling thread changes them during a read. A
 * started stream is stopped and its callback taken back whether the loop ends by stop() or because
 * the device went.
 */
#include "app/core/PreviewReader.h"

#include <chrono>

#include "app/core/PreviewScaler.h"
#include "hostos/cmio.h"
#include "hostos/dispatch.h"
#include "hostos/media.h"

namespace orvane::app {
namespace {

// The platform may call the callback until the queue is released; the semaphore outlives it.
struct Arrivals {
    dispatch::Semaphore semaphore = dispatch::semaphoreCreate(0);
};

// The platform calls this on a thread of its choosing, so it only wakes the reader and leaves the
// queue to it.
void onQueueAltered(cmio::ObjectID, void*, void* refCon) {
    dispatch::semaphoreSignal(static_cast<Arrivals*>(refCon)->semaphore);
}

}  // namespace

PreviewReader::PreviewReader(QObject* parent) : QObject(parent) {}

PreviewReader::~PreviewReader() {
    // The flag has to be set before the join, which would otherwise wait for a loop with no reason
    // to end. A thread still joinable at destruction would terminate the process.
    stop();
    join();
}

void PreviewReader::join() {
    if (thread_.joinable()) thread_.join();
}

void PreviewReader::start(std::uint32_t deviceID, std::uint32_t sourceStream) {
    stop();
    join();
    // Cleared only after the join: earlier, the old thread could miss its stop request and read
    // on. active_ is set before the thread exists, so running() does not lag behind start().
    stop_.store(false);
    pending_.store(false);
    active_.store(true);
    thread_ = std::thread([this, deviceID, sourceStream] { run(deviceID, sourceStream); });
}

void PreviewReader::stop() {
    stop_.store(true);
}

void PreviewReader::setTargetSize(QSize size) {
    std::lock_guard lock(sizeMutex_);
    target_ = size.isValid() && !size.isEmpty() ? size : QSize(1, 1);
}

void PreviewReader::run(std::uint32_t deviceID, std::uint32_t sourceStream) {
    // Clears active_ on every return path. Being declared first it is destroyed last, after the
    // queue and the images, so running() can still be true when ended() is emitted.
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag.store(false); }
    } done{active_};
    static Arrivals arrivals;  // process-wide: a late callback of an earlier read finds it
    cm::SimpleQueue queue;
    if (cmio::streamCopyBufferQueue(sourceStream, onQueueAltered, &arrivals, &queue) != 0 ||
        !queue) {
        emit ended(QStringLiteral("The preview cannot read the camera."));
        return;
    }
    if (cmio::deviceStartStream(deviceID, sourceStream) != 0) {
        // The callback was registered above, so this path has to take it back by passing none.
        cm::SimpleQueue none;
        cmio::streamCopyBufferQueue(sourceStream, nullptr, nullptr, &none);
        emit ended(QStringLiteral("The camera did not start for the preview."));
        return;
    }
    // Two images in turn: the window holds the one it shows while the next is drawn.
    QImage images[2];
    int turn = 0;
    auto nextCheck = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    bool gone = false;
    while (!stop_.load()) {
        // The wait is limited to 50 ms so that stop() and the check below are served even when no
        // picture arrives.
        dispatch::semaphoreWait(arrivals.semaphore,
                                dispatch::time(dispatch::TIME_NOW, 50 * dispatch::NSEC_PER_MSEC));
        // One wake may stand for several buffers, so the queue is read until it is empty.
        while (!stop_.load()) {
            const cm::SampleBuffer sample = cm::simpleQueueDequeue(queue);
            if (!sample) break;
            if (pending_.load()) continue;  // the window has not shown the last one yet
            const cv::ImageBuffer image = cm::sampleBufferGetImageBuffer(sample);
            // The lock is the last condition, so whichever one fails, nothing is locked and
            // `continue` needs no unlock.
            if (!image || cv::pixelBufferGetPixelFormatType(image) != cv::kPixelFormatType_32BGRA ||
                cv::pixelBufferLockBaseAddress(image, cv::kPixelBufferLock_ReadOnly) !=
                    cv::kReturnSuccess) {
                continue;
            }
            const auto* base = static_cast<const uchar*>(cv::pixelBufferGetBaseAddress(image));
            QImage* scaled = nullptr;
            if (base != nullptr) {
                QSize target;
                {
                    std::lock_guard lock(sizeMutex_);
                    target = target_;
                }
                // BGRA in memory is Qt's 32-bit RGB on a little-endian machine; the alpha of the
                // camera's pictures is opaque.
                scaled = &images[turn];
                turn = 1 - turn;
                scaleNearestInto(base, int(cv::pixelBufferGetWidth(image)),
                                 int(cv::pixelBufferGetHeight(image)),
                                 qsizetype(cv::pixelBufferGetBytesPerRow(image)), target, scaled);
            }
            cv::pixelBufferUnlockBaseAddress(image, cv::kPixelBufferLock_ReadOnly);
            // An image that could not be allocated must not set pending_, since no frameShown()
            // would follow to clear it.
            if (scaled != nullptr && !scaled->isNull()) {
                // Set before the signal: a receiver that answers at once would otherwise have its
                // answer overwritten, and no further picture would be scaled.
                pending_.store(true);
                emit frame(*scaled);
            }
        }
        if (std::chrono::steady_clock::now() >= nextCheck) {
            nextCheck = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            const cmio::ObjectPropertyAddress where{
                cmio::kCMIODevicePropertyDeviceIsRunningSomewhere,
                cmio::kCMIOObjectPropertyScopeGlobal, cmio::kCMIOObjectPropertyElementMain};
            std::uint32_t running = 0, used = 0;
            // Only the status matters, not the value: these three errors mean that the daemon or
            // the device is gone, and other errors let the read go on.
            const cmio::OSStatus status = cmio::objectGetPropertyData(
                deviceID, &where, 0, nullptr, sizeof running, &used, &running);
            if (status == cmio::kCMIOHardwareNotRunningError ||
                status == cmio::kCMIOHardwareBadObjectError ||
                status == cmio::kCMIOHardwareBadDeviceError) {
                gone = true;
                break;
            }
        }
    }
    cmio::deviceStopStream(deviceID, sourceStream);
    cm::SimpleQueue none;
    cmio::streamCopyBufferQueue(sourceStream, nullptr, nullptr, &none);
    // An end asked for by stop() is not announced.
    if (gone) emit ended(QStringLiteral("The camera went away."));
}

}  // namespace orvane::app
