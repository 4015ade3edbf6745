// hostos-read: reads a camera's source stream as a video application does and writes what it shows
// as Y4M or raw BGRA on stdout, PNG snapshots, a per-frame log and statistics.
//
// Two threads: the main thread waits for the queue-altered callback, dequeues each frame at once
// and stamps its arrival; a writer thread converts and writes. A writer that falls behind (a slow
// pipe) loses the oldest frames waiting for it, counted in the statistics, and never delays the
// arrival stamps.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <thread>

#include "cli/CommandLine.h"
#include "hostos/cmio.h"
#include "hostos/dispatch.h"
#include "hostos/media.h"
#include "tools/common/DeviceCatalog.h"
#include "tools/read/FrameStats.h"
#include "tools/read/Output.h"
#include "tools/read/PngWriter.h"
#include "tools/read/ReadOptions.h"
#include "tools/read/Y4mWriter.h"

namespace {

using namespace hostos::tools;

// The most frames that wait for the writer. At 30 frames per second, 8 frames cover about a
// quarter of a second of stalled output before the oldest are lost.
constexpr std::size_t kWriterBacklog = 8;
constexpr std::uint64_t kDefaultPeriodNS = 33'333'333;  // when the stream states no frame duration

// The one stop request for both loops in main. The signal handler, the writer thread and the
// --frames limit all set it, hence an atomic.
std::atomic<bool> gStop{false};
std::atomic<int> gSignal{0};

// Does nothing but store to atomics, as it can interrupt any code. The signal number goes first,
// so whoever sees gStop set by a signal also finds the number.
void onSignal(int signal) {
    gSignal.store(signal);
    gStop.store(true);
}

// Lives for the whole process: the platform may call the callback until the queue is released.
struct Arrivals {
    // Starts at 0, so the main thread sleeps until the first callback signals it.
    dispatch::Semaphore semaphore = dispatch::semaphoreCreate(0);
};
Arrivals gArrivals;

// Only wakes the main thread; dequeuing and stamping happen there. The refCon is the &gArrivals
// given to streamCopyBufferQueue.
void onQueueAltered(cmio::ObjectID, void*, void* refCon) {
    dispatch::semaphoreSignal(static_cast<Arrivals*>(refCon)->semaphore);
}

// Rescales to a timescale of 10^9, so the value itself is the nanosecond count: 1/30 s becomes
// 33333333.
std::int64_t toNS(cm::Time t) {
    return cm::timeConvertScale(t, 1'000'000'000, cm::kTimeRoundingMethod_RoundHalfAwayFromZero)
        .value;
}

std::int64_t hostNowNS() {
    return toNS(cm::clockGetTime(cm::clockGetHostTimeClock()));
}

// One dequeued frame with its stamps. The index counts received frames from 0, including those the
// backlog later drops, so log lines and snapshot names show gaps where frames were lost. Holding
// the sample keeps its pixels alive until the writer is done.
struct Received {
    cm::SampleBuffer sample;
    std::uint64_t index = 0;
    std::int64_t presentationNS = 0;
    std::int64_t arrivalNS = 0;
};

// Frames handed from the main thread to the writer thread; bounded, drops the oldest.
class Backlog {
  public:
    // Never waits for the writer: with 8 frames waiting, the ninth pushes out the oldest and adds
    // one to dropped_. The check and the insertion share one lock, so the size cannot pass the
    // limit. The notification comes after unlocking, so the woken writer does not run straight
    // into a held mutex.
    void push(Received frame) {
        {
            std::lock_guard lock(mutex_);
            if (frames_.size() == kWriterBacklog) {
                frames_.pop_front();
                ++dropped_;
            }
            frames_.push_back(std::move(frame));
        }
        ready_.notify_one();
    }
    // Wakes a writer that waits on an empty backlog, which would otherwise sleep on and block the
    // join in main.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_one();
    }
    // None once closed and drained.
    std::optional<Received> pop() {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wakeups and a close() or push() that came before the wait
        // began.
        ready_.wait(lock, [&] { return closed_ || !frames_.empty(); });
        // Tests for emptiness, not for closed_: frames queued before close() are still handed out,
        // and only then does the writer get none.
        if (frames_.empty()) return std::nullopt;
        // Moved out, so that the slow conversion and writing run without the lock and push() is
        // not held up.
        Received frame = std::move(frames_.front());
        frames_.pop_front();
        return frame;
    }
    std::uint64_t dropped() const {
        std::lock_guard lock(mutex_);
        return dropped_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Received> frames_;  // guarded by mutex_
    bool closed_ = false;          // guarded by mutex_
    std::uint64_t dropped_ = 0;    // guarded by mutex_
};

// Everything done with a frame's pixels; runs on the writer thread only.
class FrameSink {
  public:
    // Keeps a reference to the options and a borrowed log, which may be null. Both must outlive
    // the writer thread; main closes the log only after joining it.
    FrameSink(const ReadOptions& options, std::uint32_t fpsNum, std::uint32_t fpsDen,
              std::FILE* log)
        : options_(options), y4m_(STDOUT_FILENO, fpsNum, fpsDen), log_(log) {}

    // False when writing must end: the video consumer went away (closed) or an error (failed_).
    bool handle(const Received& frame) {
        // Frames without an image or in another pixel format are counted as skipped and reading
        // goes on, because everything below assumes 4 bytes per pixel in BGRA order.
        const cv::ImageBuffer image = cm::sampleBufferGetImageBuffer(frame.sample);
        if (!image || cv::pixelBufferGetPixelFormatType(image) != cv::kPixelFormatType_32BGRA) {
            ++skipped_;
            return true;
        }
        // The base address may be read only between this lock and the unlock below, which must be
        // given the same read-only flag.
        if (cv::pixelBufferLockBaseAddress(image, cv::kPixelBufferLock_ReadOnly) !=
            cv::kReturnSuccess) {
            ++skipped_;
            return true;
        }
        const Picture picture{
            static_cast<const std::uint8_t*>(cv::pixelBufferGetBaseAddress(image)),
            cv::pixelBufferGetWidth(image), cv::pixelBufferGetHeight(image),
            cv::pixelBufferGetBytesPerRow(image)};
        // handlePicture must be finished with the pixels when it returns, since picture only
        // points into the locked buffer. The result is kept in a variable so that the unlock
        // happens on the stopping path too.
        const bool more = picture.base != nullptr ? handlePicture(frame, picture) : true;
        cv::pixelBufferUnlockBaseAddress(image, cv::kPixelBufferLock_ReadOnly);
        return more;
    }

    // Plain members without a lock: the writer thread changes them, so main reads them only after
    // join().
    std::uint64_t written() const { return written_; }
    std::uint64_t snapshots() const { return snapshots_; }
    std::uint64_t skipped() const { return skipped_; }
    bool failed() const { return failed_; }
    bool closed() const { return closed_; }

  private:
    // Logs the frame, takes a snapshot if one is due, then writes the video. The log line and the
    // snapshot come first, so they exist even for the frame whose video write ends the run.
    bool handlePicture(const Received& frame, const Picture& picture) {
        if (log_ != nullptr) {
            const auto solid = solidColor(picture);
            // One JSON object per line. "solid" is a quoted colour when solidColor finds one, else
            // a bare null. The temporary strings behind c_str() live until the whole call ends.
            std::fprintf(
                log_,
                "{\"frame\":%llu,\"pts\":%lld,\"arrival\":%lld,\"width\":%zu,\"height\":%zu,"
                "\"fnv1a64\":\"%s\",\"solid\":%s}\n",
                static_cast<unsigned long long>(frame.index),
                static_cast<long long>(frame.presentationNS),
                static_cast<long long>(frame.arrivalNS), picture.width, picture.height,
                hashText(pixelHash(picture)).c_str(),
                solid ? ("\"" + colorText(*solid) + "\"").c_str() : "null");
            // Flushed per frame, so a program following the log sees each line without waiting for
            // a full buffer.
            std::fflush(log_);
        }
        // The test for 0 also guards the modulo against division by zero. With --png-every 30 the
        // frames 0, 30 and 60 are due; a frame that is due by both rules is still saved once.
        if (options_.pngDir && ((options_.pngEvery != 0 && frame.index % options_.pngEvery == 0) ||
                                options_.pngAt.count(frame.index) != 0)) {
            // Large enough for every index: 6 characters of prefix, at most 20 digits, 4 of suffix
            // and the NUL make 31. Frame 42 becomes frame-000042.png.
            char name[32];
            std::snprintf(name, sizeof name, "frame-%06llu.png",
                          static_cast<unsigned long long>(frame.index));
            std::string error;
            if (writePng((std::filesystem::path(*options_.pngDir) / name).string(), picture,
                         &error)) {
                ++snapshots_;
            } else {
                // A failed snapshot is reported and not counted, but it does not stop the video or
                // later snapshots.
                std::fprintf(stderr, "hostos-read: snapshot of frame %llu: %s\n",
                             static_cast<unsigned long long>(frame.index), error.c_str());
            }
        }
        WriteResult result = WriteResult::Ok;
        if (options_.video == VideoOutput::Y4m) {
            result = y4m_.write(picture);
        } else if (options_.video == VideoOutput::Raw) {
            // Raw output is packed rows with nothing between them. Rows that already lie back to
            // back are written straight from the buffer; padded ones, say 400 bytes of pixels
            // every 448, are first gathered in raw_. Once raw_ has been used, later frames go
            // through it as well, with the same bytes as the result.
            if (raw_.empty() && picture.bytesPerRow == picture.rowBytes()) {
                result = writeAll(STDOUT_FILENO, picture.base, picture.rowBytes() * picture.height);
            } else {
                raw_.resize(picture.rowBytes() * picture.height);
                for (std::size_t y = 0; y < picture.height; ++y) {
                    std::memcpy(raw_.data() + y * picture.rowBytes(), picture.row(y),
                                picture.rowBytes());
                }
                result = writeAll(STDOUT_FILENO, raw_.data(), raw_.size());
            }
        }
        // The program reading stdout has ended, which is a normal way to finish: closed_ leaves
        // the exit status at 0, while failed_ below turns it into 1.
        if (result == WriteResult::Closed) {
            closed_ = true;
            return false;
        }
        if (result == WriteResult::Failed) {
            std::fprintf(
                stderr, "hostos-read: cannot write frame %llu to stdout: %s\n",
                static_cast<unsigned long long>(frame.index),
                errno != 0 ? std::strerror(errno) : "its size differs from the first frame");
            failed_ = true;
            return false;
        }
        // Counts each frame that got here without a write error, also when no video output was
        // asked for.
        ++written_;
        return true;
    }

    const ReadOptions& options_;
    Y4mWriter y4m_;
    std::FILE* log_;
    std::vector<std::uint8_t> raw_;
    std::uint64_t written_ = 0;
    std::uint64_t snapshots_ = 0;
    std::uint64_t skipped_ = 0;
    bool failed_ = false;
    bool closed_ = false;
};

// Returns a pointer into devices, so the vector must outlive it and stay unchanged. Without --uid
// and --name the first device that has a source stream wins; with both, a device must match both.
const DeviceInfo* chooseDevice(const std::vector<DeviceInfo>& devices, const ReadOptions& o,
                               std::string* error) {
    for (const auto& device : devices) {
        if (o.uid && device.uid != *o.uid) continue;
        if (o.name && device.name != *o.name) continue;
        if (device.firstSource() != nullptr) return &device;
        // A device that was asked for but has no source ends the search with its own message,
        // instead of being passed over as in the search without a filter.
        if (o.uid || o.name) {
            *error = "camera \"" + device.name + "\" (" + device.uid + ") has no source stream";
            return nullptr;
        }
    }
    if (o.uid) {
        *error = "no camera device with uid " + *o.uid;
    } else if (o.name) {
        *error = "no camera device named \"" + *o.name + "\"";
    } else {
        *error = devices.empty() ? "no camera devices" : "no camera device has a source stream";
    }
    return nullptr;
}

// Returns 1, so that main can report and leave in one statement.
int fail(const std::string& message) {
    std::fprintf(stderr, "hostos-read: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    ReadOptions options;
    CLI::App app("", "hostos-read");
    useCommonStyle(app);
    addReadOptions(app, &options);
    // A status here means the run ends already, for instance after a usage error. The options were
    // bound to the struct above, so it is filled once this returns none.
    if (const auto status = parseCommandLine(app, argc, argv)) return *status;
    std::string error;
    if (!completeReadOptions(&options, &error)) {
        std::fprintf(stderr, "hostos-read: %s\n%s", error.c_str(), app.help().c_str());
        return kUsageStatus;
    }
    // Checked before the camera is touched, so a refused run does not start it.
    if (options.video != VideoOutput::None && ::isatty(STDOUT_FILENO)) {
        return fail(
            "will not write video to a terminal; redirect stdout or pipe it into a program");
    }

    // Without this, a write to a closed pipe would kill the process by signal, and the orderly
    // stop and the statistics at the end would be lost.
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    if (options.pngDir) {
        std::error_code ec;
        // A folder that already exists is no error.
        std::filesystem::create_directories(*options.pngDir, ec);
        if (ec) return fail("cannot create " + *options.pngDir + ": " + ec.message());
    }
    std::FILE* log = nullptr;
    if (options.logPath) {
        log = std::fopen(options.logPath->c_str(), "w");
        if (log == nullptr)
            return fail("cannot create " + *options.logPath + ": " + std::strerror(errno));
    }

    std::vector<DeviceInfo> devices;
    if (const cmio::OSStatus status = listDevices(&devices); status != cmio::kCMIOHardwareNoError) {
        return fail("cannot read the device list: " + statusText(status));
    }
    const DeviceInfo* device = chooseDevice(devices, options, &error);
    if (device == nullptr) return fail(error);
    // Refers into devices, like device itself, and both are used up to the end of main.
    const StreamInfo& stream = *device->firstSource();

    std::uint64_t periodNS = kDefaultPeriodNS;
    std::uint32_t fpsNum = 30, fpsDen = 1;
    // Uses the stream's duration only if it is valid and positive; otherwise the defaults of 30/1
    // and 33333333 ns stay. A frame rate is the inverse of the duration: 1001/30000 s gives
    // 30000:1001 and 33366666 ns, and 20/600 s is reduced by its divisor 20 to 30:1.
    if (const auto& d = stream.frameDuration;
        d && (d->flags & cm::kTimeFlags_Valid) && d->value > 0 && d->timescale > 0) {
        periodNS = std::uint64_t(d->value) * 1'000'000'000ull / std::uint64_t(d->timescale);
        const auto g = std::gcd(std::uint64_t(d->value), std::uint64_t(d->timescale));
        fpsNum = std::uint32_t(std::uint64_t(d->timescale) / g);
        fpsDen = std::uint32_t(std::uint64_t(d->value) / g);
    }

    cm::SimpleQueue queue;
    // The callback is registered before the stream starts, so the first frames already find it in
    // place.
    if (const cmio::OSStatus status =
            cmio::streamCopyBufferQueue(stream.id, onQueueAltered, &gArrivals, &queue);
        status != cmio::kCMIOHardwareNoError || !queue) {
        return fail("cannot get the buffer queue of stream " + std::to_string(stream.id) + ": " +
                    statusText(status));
    }
    if (const cmio::OSStatus status = cmio::deviceStartStream(device->id, stream.id);
        status != cmio::kCMIOHardwareNoError) {
        // Asking again with a null callback withdraws the one registered above, before main
        // returns.
        cm::SimpleQueue none;
        cmio::streamCopyBufferQueue(stream.id, nullptr, nullptr, &none);
        return fail("the camera did not start its stream: " + statusText(status));
    }
    if (!options.quiet) {
        // Messages go to stderr throughout, as stdout may be carrying video.
        std::fprintf(stderr, "hostos-read: reading \"%s\" (%s), stream %u \"%s\"\n",
                     device->name.c_str(), device->uid.c_str(), stream.id, stream.name.c_str());
    }

    Backlog backlog;
    FrameSink sink(options, fpsNum, fpsDen, log);
    // Captures by reference, so backlog and sink are declared before the thread and outlive it.
    // When the sink asks to end, the thread raises gStop and signals the semaphore, so the main
    // thread need not sit out its wait.
    std::thread writer([&] {
        while (auto frame = backlog.pop()) {
            if (!sink.handle(*frame)) {
                gStop.store(true);
                dispatch::semaphoreSignal(gArrivals.semaphore);
                break;
            }
        }
        // Goes on emptying the backlog until it is closed, so samples that will not be written are
        // released at once and are not counted as dropped by a slow writer. After a normal end it
        // returns immediately.
        while (backlog.pop()) {
        }
    });

    // A quiet reader without --stats reports no statistics, so it keeps no samples for them
    // either: it reads for as long as it is left running in the same memory.
    const bool summarized = !options.quiet || options.statsPath;
    FrameStats stats(periodNS);
    std::uint64_t received = 0;
    const std::int64_t startNS = hostNowNS();
    std::int64_t nextCheckNS = startNS + 1'000'000'000;
    bool cameraGone = false;
    while (!gStop.load()) {
        // Waits at most 50 ms, so a signal, the --seconds limit or a vanished camera is noticed
        // even when no frames arrive.
        dispatch::semaphoreWait(gArrivals.semaphore,
                                dispatch::time(dispatch::TIME_NOW, 50 * dispatch::NSEC_PER_MSEC));
        // Empties the queue on every wakeup, since several frames may be waiting behind one
        // signal. A surplus signal just finds the queue empty.
        while (!gStop.load()) {
            cm::SampleBuffer sample = cm::simpleQueueDequeue(queue);
            if (!sample) break;
            // Stamped right after the dequeue and before any other work on the frame, so that work
            // does not show up in the arrival time.
            const std::int64_t arrival = hostNowNS();
            const cm::Time pts = cm::sampleBufferGetPresentationTimeStamp(sample);
            // A frame without a valid timestamp is given its arrival time instead.
            const std::int64_t presentation =
                (pts.flags & cm::kTimeFlags_Valid) ? toNS(pts) : arrival;
            const std::uint64_t index = received++;
            if (summarized) stats.add(presentation, arrival);
            backlog.push({std::move(sample), index, presentation, arrival});
            // The frame that reaches the limit has already been pushed. With --frames 3, the frame
            // with index 2 makes received 3 and ends both loops, and the writer still gets what is
            // in the backlog.
            if (options.frames && received >= *options.frames) gStop.store(true);
        }
        const std::int64_t now = hostNowNS();
        if (options.seconds && double(now - startNS) >= *options.seconds * 1e9) break;
        if (now >= nextCheckNS) {
            // Counted from now, not from the missed deadline, so a delay is not followed by a
            // burst of checks.
            nextCheckNS = now + 1'000'000'000;
            const cmio::ObjectPropertyAddress where{
                cmio::kCMIODevicePropertyDeviceIsRunningSomewhere,
                cmio::kCMIOObjectPropertyScopeGlobal, cmio::kCMIOObjectPropertyElementMain};
            std::uint32_t running = 0, used = 0;
            const cmio::OSStatus status = cmio::objectGetPropertyData(
                device->id, &where, 0, nullptr, sizeof running, &used, &running);
            // Only the status decides, not the value read. These three errors mean that the device
            // or its service is gone and no more frames will come; other errors are passed over
            // and the query is repeated a second later.
            if (status == cmio::kCMIOHardwareNotRunningError ||
                status == cmio::kCMIOHardwareBadObjectError ||
                status == cmio::kCMIOHardwareBadDeviceError) {
                cameraGone = true;
                break;
            }
        }
    }

    // The order matters: stop the stream, withdraw the callback and release the queue, so that
    // nothing new arrives; then close the backlog, so that the writer finishes the waiting frames
    // and ends; then join. Only after that are the log closed and the sink's counters read.
    cmio::deviceStopStream(device->id, stream.id);
    cm::SimpleQueue none;
    cmio::streamCopyBufferQueue(stream.id, nullptr, nullptr, &none);
    queue.reset();
    backlog.close();
    writer.join();
    if (log != nullptr) std::fclose(log);

    const FrameSummary summary = stats.summarize();
    nlohmann::json json = toJson(summary);
    json["written"] = sink.written();
    json["snapshots"] = sink.snapshots();
    json["droppedByWriter"] = backlog.dropped();
    json["skipped"] = sink.skipped();
    json["device"] = {{"uid", device->uid}, {"name", device->name}, {"stream", stream.name}};
    if (options.statsPath) {
        std::ofstream out(*options.statsPath);
        out << json.dump(2) << "\n";
        if (!out)
            std::fprintf(stderr, "hostos-read: cannot write %s\n", options.statsPath->c_str());
    }
    if (!options.quiet) {
        std::fprintf(stderr, "hostos-read: %s%s", gSignal.load() != 0 ? "stopped by signal; " : "",
                     toText(summary).c_str());
        std::fprintf(stderr, "  written %llu, snapshots %llu, dropped by a slow writer %llu\n",
                     static_cast<unsigned long long>(sink.written()),
                     static_cast<unsigned long long>(sink.snapshots()),
                     static_cast<unsigned long long>(backlog.dropped()));
    }
    // Comes after the statistics, so they are reported for a lost camera too. Being stopped by a
    // signal or by the reader closing the pipe is no failure.
    if (cameraGone)
        return fail("the camera went away after " + std::to_string(received) + " frames");
    return sink.failed() ? 1 : 0;
}
