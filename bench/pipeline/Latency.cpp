// The pipeline benchmark's latency: last byte written -> a reader has the picture.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Measures.h"
#include "hostos/cmio.h"
#include "hostos/dispatch.h"
#include "hostos/media.h"

namespace pipeline {

using namespace std::chrono_literals;

// An in-process reader of the camera's source stream that notes when each picture first arrives.
namespace {

// Times each picture from the last byte written into feedbridge to its first arrival at a reader
// in this process. The stream's callback only signals a semaphore; a thread then drains the queue,
// reads the number in the picture's first eight bytes and stores the host time under it.
// benchLatency feeds numbered frames and joins its write times with these arrivals by number. Both
// times come from hostNowNS(), so they can be subtracted.
class StampReader {
  public:
    // The thread starts last, because run() reads queue_, which the first call fills in.
    explicit StampReader(const Camera& camera) : camera_(camera) {
        cmio::streamCopyBufferQueue(camera_.source, &StampReader::altered, this, &queue_);
        cmio::deviceStartStream(camera_.device, camera_.source);
        thread_ = std::thread([this] { run(); });
    }
    // The signal cuts the wait short, and the join ends all use of the queue before the stream is
    // stopped. The callback is then replaced by null, as it was registered with a pointer to this
    // object.
    ~StampReader() {
        stop_.store(true);
        dispatch::semaphoreSignal(semaphore_);
        thread_.join();
        cmio::deviceStopStream(camera_.device, camera_.source);
        cm::SimpleQueue none;
        cmio::streamCopyBufferQueue(camera_.source, nullptr, nullptr, &none);
    }
    // Host time of the first arrival of each picture number.
    std::map<std::uint64_t, std::int64_t> arrivals() {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }

  private:
    static void altered(cmio::ObjectID, void*, void* refCon) {
        dispatch::semaphoreSignal(static_cast<StampReader*>(refCon)->semaphore_);
    }
    void run() {
        while (!stop_.load()) {
            // The 100 ms limit lets the loop look at stop_ even when no signal comes.
            dispatch::semaphoreWait(
                semaphore_, dispatch::time(dispatch::TIME_NOW, 100 * dispatch::NSEC_PER_MSEC));
            // One wake-up empties the queue, so a signal left over from a sample already taken
            // just leads to an empty pass.
            while (cm::SampleBuffer sample = cm::simpleQueueDequeue(queue_)) {
                // Taken before the pixel lock, so that reading the number does not count as
                // latency.
                const std::int64_t now = hostNowNS();
                const cv::ImageBuffer image = cm::sampleBufferGetImageBuffer(sample);
                if (!image ||
                    cv::pixelBufferLockBaseAddress(image, cv::kPixelBufferLock_ReadOnly) != 0)
                    continue;
                std::uint64_t number = 0;
                std::memcpy(&number, cv::pixelBufferGetBaseAddress(image), sizeof number);
                cv::pixelBufferUnlockBaseAddress(image, cv::kPixelBufferLock_ReadOnly);
                std::lock_guard lock(mutex_);
                arrivals_.emplace(number, now);  // keeps the first arrival
            }
        }
    }

    Camera camera_;
    cm::SimpleQueue queue_;
    dispatch::Semaphore semaphore_ = dispatch::semaphoreCreate(0);
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<std::uint64_t, std::int64_t> arrivals_;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace

void benchLatency(const testsupport::PrivateDaemon& daemon, const Camera& camera,
                  const Settings& settings) {
    // Reading starts before feedbridge does, so the first pictures are not missed.
    StampReader reader(camera);
    auto bridge = startBridge(daemon);
    if (!bridge->waitForStdoutLine("{\"ready\":true}", 10s)) {
        std::printf("latency: feedbridge did not get ready\n");
        return;
    }
    const auto written = feedPaced(*bridge, settings.latencyFrames, 1'000'000);
    bridge->closeStdin();
    bridge->waitFor(10s);
    // Gives the last pictures time to arrive before the map is copied.
    std::this_thread::sleep_for(200ms);
    const auto arrivals = reader.arrivals();
    std::vector<double> latency;
    // A frame that was not seen adds no sample; it shows only in the printed "seen" count. Written
    // at 1,000 ms and seen at 1,050 ms, a frame counts 50 ms, about 1.5 periods.
    for (const auto& [number, at] : written) {
        if (const auto found = arrivals.find(number); found != arrivals.end()) {
            latency.push_back(double(found->second - at));
        }
    }
    const Percentiles p = percentiles(latency);
    const double period = double(kPeriod);
    std::printf(
        "latency: last byte written -> reader has the picture (%zu of %zu frames seen): median "
        "%.2f ms (%.2f periods), p99 %.2f ms (%.2f periods), max %.2f ms\n",
        latency.size(), written.size(), ms(p.median), p.median / period, ms(p.p99), p.p99 / period,
        ms(p.max));
}

}  // namespace pipeline
