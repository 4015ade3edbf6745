// hostos-test-extension: the platform's own camera extension for tests. It publishes devices with a
// source stream (a numbered pattern at 30 fps while read) and a sink stream (consumes what a writer
// enqueues), and has switches that make each call a camera client makes fail or misbehave.
//
// Prints one line per event on standard output: "ready" once published, then "connect pid=P
// signing=S", "disconnect pid=P", "authorize pid=P yes|no", "start sink|source readers=N", "stop
// sink|source readers=N", "consumed seq=N more=0|1 first=F" (F: the first 8 bytes of the picture
// as a number), "consume-error code=C", and "consume-inline" for a completion run inside the
// request, which the platform never does; with --report-completions, before each consumed line,
// "completion via=main|thread" (where the completion ran: the main queue or a platform thread);
// with --report-pool also "pool pooled=P elsewhere=E" whenever the pool of its pictures' surfaces
// changes (E: those only other processes still use).
// --keep-consumed keeps the last buffer consumed until the next one or the sink's stop; --keep-all
// keeps every one until the sink's stop (a camera that never gives its writer's surfaces back).
//
// Consumption: a started sink asks for the writer's next buffer at once, then again after each
// answer (after --consume-delay-ms); --never-consume never asks, --consume-on-signal asks only once
// SIGUSR1 came, so that a test can let buffers pile up first. --spurious-removed fires the writer's
// queue-altered callback once at start without taking anything (with --never-consume the writer's
// second send then finds its first frame still queued).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostos/cf.h"
#include "hostos/cmio.h"
#include "hostos/cmio_extension.h"
#include "hostos/dispatch.h"
#include "hostos/media.h"
#include "hostos/testing/HostFaults.h"
#include "hostos/testing/Samples.h"
#include "hostos_internal/surface.h"

namespace {

// Sends the text and its newline in a single write and flushes at once. When stdout is a pipe it
// is fully buffered, so without the flush a test waiting for "ready" would not see the line until
// the buffer filled or the process ended.
void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The parsed command line. main keeps one static instance, and the provider, devices and streams
// hold references to it, so it must outlive them and stay unchanged once they are built.
struct Options {
    std::vector<std::string> uids;
    int devices = 0;
    bool noSink = false;
    std::vector<int> noSinkDevices;  // 1-based
    bool sinkFirst = false;
    bool badUidDeviceFirst = false;
    bool badDirectionStream = false;
    bool refuseAuthorization = false;
    bool refuseStart = false;
    bool refuseConnect = false;
    bool neverConsume = false;
    bool consumeOnSignal = false;
    long consumeDelayMs = 0;
    bool reportCompletions = false;
    bool spuriousRemoved = false;
    bool staticFrame = false;
    bool reportPool = false;
    bool keepConsumed = false;
    bool keepAll = false;
    int width = 64, height = 48;
    long fps = 30;
    std::vector<std::uint32_t> deviceFaults, sinkFaults;
    bool failBufferQueue = false, noBufferQueue = false, failEnqueue = false;
    std::string manufacturer = "Hostos Test Manufacturer";
    std::string model = "Hostos Test Model";
};

// Does not return: it exits with status 64. Callers rely on that and carry on without a check of
// their own, as in next(), which reads argv straight after its bounds test.
void usage() {
    std::fputs(
        "usage: hostos-test-extension [--uid UID]... [--devices N] [--no-sink] [--no-sink-device "
        "K]\n"
        "  [--source-first|--sink-first] [--bad-uid-device-first] [--bad-direction-stream]\n"
        "  [--refuse-connect] [--refuse-authorization] [--refuse-start] [--never-consume]\n"
        "  [--consume-delay-ms N] [--report-completions] [--consume-on-signal] "
        "[--spurious-removed] [--static-frame] "
        "[--fps N] "
        "[--size WxH] [--report-pool] [--keep-consumed] [--keep-all]\n"
        "  [--fail-device-property SEL] [--fail-sink-property SEL] [--fail-buffer-queue]\n"
        "  [--no-buffer-queue] [--fail-enqueue] [--manufacturer S] [--model S]\n",
        stderr);
    std::exit(64);
}

// Packs a four-character property selector with the first character in the highest byte, so "virt"
// becomes 0x76697274. The cast through uint8_t keeps a character of 0x80 or above from being
// sign-extended over its neighbours. Any other length ends in usage().
std::uint32_t selector(const char* s) {
    if (std::strlen(s) != 4) usage();
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

// Reads the options from left to right, so a repeated single-value option keeps its last value,
// while --uid, --no-sink-device and the two --fail-...-property options add to lists. Defaults and
// range checks come after the loop, when the order of options no longer matters.
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the following argument as the value and moves i past it, so the loop does not read
        // it as an option. The value is not inspected: in "--uid --sink-first" the uid becomes
        // "--sink-first".
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--uid")
            o.uids.push_back(next());
        else if (a == "--devices")
            o.devices = std::atoi(next());
        else if (a == "--no-sink")
            o.noSink = true;
        else if (a == "--no-sink-device")
            o.noSinkDevices.push_back(std::atoi(next()));
        else if (a == "--source-first")
            o.sinkFirst = false;
        else if (a == "--sink-first")
            o.sinkFirst = true;
        else if (a == "--bad-uid-device-first")
            o.badUidDeviceFirst = true;
        else if (a == "--bad-direction-stream")
            o.badDirectionStream = true;
        else if (a == "--refuse-connect")
            o.refuseConnect = true;
        else if (a == "--refuse-authorization")
            o.refuseAuthorization = true;
        else if (a == "--refuse-start")
            o.refuseStart = true;
        else if (a == "--never-consume")
            o.neverConsume = true;
        else if (a == "--consume-delay-ms")
            o.consumeDelayMs = std::atol(next());
        else if (a == "--report-completions")
            o.reportCompletions = true;
        else if (a == "--consume-on-signal")
            o.consumeOnSignal = true;
        else if (a == "--spurious-removed")
            o.spuriousRemoved = true;
        else if (a == "--fps")
            o.fps = std::atol(next());
        else if (a == "--keep-consumed")
            o.keepConsumed = true;
        else if (a == "--keep-all")
            o.keepAll = true;
        else if (a == "--report-pool")
            o.reportPool = true;
        else if (a == "--static-frame")
            o.staticFrame = true;
        else if (a == "--size") {
            // Both numbers must be read, so "64" alone ends in usage(). Zero or negative sizes get
            // through here and are refused after the loop.
            if (std::sscanf(next(), "%dx%d", &o.width, &o.height) != 2) usage();
        } else if (a == "--fail-device-property")
            o.deviceFaults.push_back(selector(next()));
        else if (a == "--fail-sink-property")
            o.sinkFaults.push_back(selector(next()));
        else if (a == "--fail-buffer-queue")
            o.failBufferQueue = true;
        else if (a == "--no-buffer-queue")
            o.noBufferQueue = true;
        else if (a == "--fail-enqueue")
            o.failEnqueue = true;
        else if (a == "--manufacturer")
            o.manufacturer = next();
        else if (a == "--model")
            o.model = next();
        else
            usage();
    }
    // Must come before the --devices expansion, which builds its ids from the front of this list.
    if (o.uids.empty()) o.uids.push_back("hostos.test.camera");
    // The lower bound on fps keeps startClock from dividing by zero; the upper one keeps the timer
    // interval at 1 ms or more.
    if (o.width <= 0 || o.height <= 0 || o.devices < 0 || o.consumeDelayMs < 0 || o.fps <= 0 ||
        o.fps > 1000)
        usage();
    // --devices N: the listed ids, then "<first>.<k>" until there are N devices.
    for (int k = static_cast<int>(o.uids.size()) + 1; k <= o.devices; ++k) {
        // With --devices 3 and no --uid, k runs from 2 to 3 and the list becomes
        // hostos.test.camera, hostos.test.camera.2, hostos.test.camera.3. If the list already
        // holds N ids or more, the loop does not run and nothing is cut off.
        o.uids.push_back(o.uids.front() + "." + std::to_string(k));
    }
    return o;
}

// Builds an id that is the same on each run, from a kind and a device index. The kinds in use are
// 1 for a device, 2 for its source, 3 for its sink and 4 for the stream with the unreadable
// direction. A new kind of object needs its own number, or its ids would collide with these.
ns::UUID fixedUUID(std::uint8_t kind, std::uint32_t index) {
    std::array<std::uint8_t, 16> b{0x6f, 0x72, 0x76, 0x74, 0, 0, 0x40, 0,
                                   0x80, 0,    0,    0,    0, 0, 0,    0};
    b[5] = kind;
    // The index is stored with the highest byte first: 258 gives 0, 0, 1, 2 in the last four
    // bytes.
    b[12] = std::uint8_t(index >> 24);
    b[13] = std::uint8_t(index >> 16);
    b[14] = std::uint8_t(index >> 8);
    b[15] = std::uint8_t(index);
    return ns::UUID(b);
}

cv::PixelBuffer makeFrame(const Options& o, std::uint64_t number) {
    return hostos::testing::numberedPicture(number, std::size_t(o.width), std::size_t(o.height));
}

class TestDevice;
class TestStream;

// Main queue only: whether SIGUSR1 came (--consume-on-signal), and the sinks that wait for it.
bool gGate = false;
// Weak references, as the devices own the streams; main's signal block locks each one before using
// it.
std::vector<std::weak_ptr<TestStream>> gGated;
bool gateOpen() {
    return gGate;
}

// One stream of a device, either source or sink as sink_ says. A source counts its readers and
// runs the device's frame clock while there are some. A sink remembers the authorized writer and
// pulls its buffers through a chain of consume() calls. It must be owned by a shared_ptr, because
// consume() calls shared_from_this() to stay alive until the answer comes.
class TestStream final : public cmio::ExtensionStreamSource,
                         public std::enable_shared_from_this<TestStream> {
  public:
    TestStream(TestDevice* device, const Options& o, bool sink, std::string name, ns::UUID id,
               cm::FormatDescription format)
        : device_(device), o_(o), sink_(sink) {
        formats_.push_back(cmio::ExtensionStreamFormat::streamFormatWithFormatDescription(
            format, cm::timeMake(1, 30), cm::timeMake(1, 30), std::nullopt));
        stream_ = cmio::ExtensionStream::create(std::move(name), id,
                                                sink ? cmio::CMIOExtensionStreamDirectionSink
                                                     : cmio::CMIOExtensionStreamDirectionSource,
                                                cmio::CMIOExtensionStreamClockTypeHostTime, this);
    }
    // The device uses this to publish the stream and send frames, and the fault switches use it to
    // name their target.
    const cmio::ExtensionStreamRef& stream() const { return stream_; }

    std::vector<cmio::ExtensionStreamFormatRef> formats() override { return formats_; }
    cmio::PropertySet availableProperties() override {
        cmio::PropertySet keys{cmio::CMIOExtensionPropertyStreamActiveFormatIndex,
                               cmio::CMIOExtensionPropertyStreamFrameDuration};
        if (sink_) {
            keys.insert(cmio::CMIOExtensionPropertyStreamSinkBufferQueueSize);
            keys.insert(cmio::CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup);
        }
        return keys;
    }
    // Ignores which properties were asked for and fills in the full set each time; the two sink
    // properties are added under the same condition as in availableProperties(), so the two must
    // be changed together. Format index 0 is the one entry in formats_.
    std::shared_ptr<cmio::ExtensionStreamProperties> streamPropertiesForProperties(
        const cmio::PropertySet&, cmio::ErrorLocation) override {
        auto p = cmio::ExtensionStreamProperties::streamPropertiesWithDictionary({});
        p->setActiveFormatIndex(ns::Number::numberWithInt(0));
        p->setFrameDuration(cm::timeCopyAsDictionary(cm::timeMake(1, 30), cf::kAllocatorDefault));
        if (sink_) {
            p->setSinkBufferQueueSize(ns::Number::numberWithInt(1));
            p->setSinkBuffersRequiredForStartup(ns::Number::numberWithInt(1));
        }
        return p;
    }
    // Reports success but stores nothing, so a later read gives the same values as before the
    // write.
    bool setStreamProperties(const cmio::ExtensionStreamProperties&, cmio::ErrorLocation) override {
        return true;
    }
    // For a sink this does more than answer: it records the client that consume() will ask for
    // buffers. startStreamAndReturnError fails for a sink with no recorded writer, so a successful
    // authorization has to come before the start.
    bool authorizedToStartStreamForClient(const cmio::ExtensionClientRef& client) override {
        const bool yes = !o_.refuseAuthorization;
        say("authorize pid=" + std::to_string(client->pid()) + (yes ? " yes" : " no"));
        if (yes && sink_) writer_ = client;
        return yes;
    }
    bool startStreamAndReturnError(cmio::ErrorLocation) override;
    bool stopStreamAndReturnError(cmio::ErrorLocation) override;
    // --consume-on-signal: SIGUSR1 arrived; a running sink begins its consumption.
    void gateOpened() {
        if (running_ && !o_.neverConsume) consume(generation_);
    }

  private:
    void consume(std::uint64_t generation);

    // Not owned: the device holds its streams through shared_ptr, and a source calls back into it
    // to start and stop the clock.
    TestDevice* device_;
    const Options& o_;
    const bool sink_;
    cmio::ExtensionStreamRef stream_;
    std::vector<cmio::ExtensionStreamFormatRef> formats_;
    // The client whose queue the sink reads. Set at authorization and cleared at stop, so each new
    // start needs a new authorization.
    cmio::ExtensionClientRef writer_;
    cm::SampleBuffer kept_;                  // --keep-consumed
    std::vector<cm::SampleBuffer> keptAll_;  // --keep-all
    std::uint64_t readers_ = 0;
    // Raised at each sink start and stop. Pending answers and delayed requests carry the value
    // they began with and are dropped when it no longer matches. Start makes it 1, stop 2, the
    // next start 3: a request left over from 1 then does nothing instead of running a second chain
    // beside the new one.
    std::uint64_t generation_ = 0;
    bool running_ = false;
};

// One published device with its streams, and the frame clock that feeds its source. The timer
// handler and the streams hold plain pointers to it, so it must stay at a fixed address; the
// provider keeps it in a unique_ptr for its whole life.
class TestDevice final : public cmio::ExtensionDeviceSource {
  public:
    TestDevice(const Options& o, std::uint32_t index, const std::string& uid, bool withSink,
               bool badUid)
        : o_(o) {
        // Picture 0 serves twice: the format description used by the streams is derived from it,
        // and --static-frame sends it again and again.
        frame_ = makeFrame(o, 0);
        cm::videoFormatDescriptionCreateForImageBuffer(cf::kAllocatorDefault, frame_, &format_);
        device_ = cmio::ExtensionDevice::create(badUid ? "Unreadable Device" : "Test Device " + uid,
                                                fixedUUID(1, index), uid, this);
        if (badUid) hostos::testing::failOnDevice(device_, cmio::kCMIODevicePropertyDeviceUID);
        for (std::uint32_t sel : o.deviceFaults) hostos::testing::failOnDevice(device_, sel);
        // The device with the unreadable UID ends here, with no streams. The
        // --fail-device-property faults above have been applied to it too.
        if (badUid) return;
        if (o.badDirectionStream) {
            // Built as a sink and added before the normal streams, so a client that lists streams
            // in order meets the failing one first. It gets neither the --fail-sink-property
            // faults nor a place in gGated.
            auto broken = std::make_shared<TestStream>(this, o, true, "Unreadable Stream",
                                                       fixedUUID(4, index), format_);
            hostos::testing::failOnStream(broken->stream(), cmio::kCMIOStreamPropertyDirection);
            streams_.push_back(broken);
        }
        auto source = std::make_shared<TestStream>(this, o, false, "Test Output",
                                                   fixedUUID(2, index), format_);
        std::shared_ptr<TestStream> sink;
        if (withSink) {
            sink = std::make_shared<TestStream>(this, o, true, "Test Input", fixedUUID(3, index),
                                                format_);
            // Registered whether or not --consume-on-signal was given; without that option nothing
            // walks the list.
            gGated.push_back(sink);
            for (std::uint32_t sel : o.sinkFaults)
                hostos::testing::failOnStream(sink->stream(), sel);
            if (o.failBufferQueue) {
                hostos::testing::failOnStream(sink->stream(),
                                              hostos::testing::kHostFaultBufferQueue);
            }
            if (o.noBufferQueue) {
                hostos::testing::failOnStream(sink->stream(),
                                              hostos::testing::kHostFaultNoBufferQueue, 0);
            }
            if (o.failEnqueue)
                hostos::testing::failOnStream(sink->stream(), hostos::testing::kHostFaultEnqueue);
        }
        // The position in streams_ is the order in which the streams are added to the device
        // below, which is how --sink-first and --source-first take effect.
        if (sink && o.sinkFirst) streams_.push_back(sink);
        streams_.push_back(source);
        if (sink && !o.sinkFirst) streams_.push_back(sink);
        source_ = source;
        for (auto& s : streams_) device_->addStream(s->stream(), nullptr);
    }
    const cmio::ExtensionDeviceRef& device() const { return device_; }

    cmio::PropertySet availableProperties() override {
        return {cmio::CMIOExtensionPropertyDeviceModel,
                cmio::CMIOExtensionPropertyDeviceTransportType};
    }
    // The requested set is ignored; model and transport type are both filled in on each call.
    std::shared_ptr<cmio::ExtensionDeviceProperties> devicePropertiesForProperties(
        const cmio::PropertySet&, cmio::ErrorLocation) override {
        auto p = cmio::ExtensionDeviceProperties::devicePropertiesWithDictionary({});
        p->setModel(o_.model);
        p->setTransportType(ns::Number::numberWithUnsignedInt(cmio::fourCC("virt")));
        return p;
    }
    bool setDeviceProperties(const cmio::ExtensionDeviceProperties&, cmio::ErrorLocation) override {
        return true;
    }

    // The frame clock: a numbered frame every 1/fps s (30 unless --fps) while the source stream has
    // readers.
    void startClock() {
        if (timer_) return;
        timer_ =
            dispatch::sourceCreate(dispatch::SOURCE_TYPE_TIMER, 0, 0, dispatch::getMainQueue());
        dispatch::sourceSetTimer(timer_, dispatch::time(dispatch::TIME_NOW, 0),
                                 std::uint64_t(1'000'000'000 / o_.fps), 1'000'000);
        dispatch::sourceSetEventHandler(timer_, [this] { tick(); });
        dispatch::resume(timer_);
    }
    // The handler holds a plain this, so the timer is cancelled before its reference is dropped.
    // The reset also lets the next startClock create a new timer. number_ is kept, so numbering
    // goes on where it stopped.
    void stopClock() {
        if (!timer_) return;
        dispatch::sourceCancel(timer_);
        timer_.reset();
    }

  private:
    // Sends one frame to the source stream. The number is raised before use, so the first frame
    // sent is 1 and 0 stays with the picture made in the constructor. The number still rises when
    // no picture can be made, which leaves a gap in the sequence.
    void tick() {
        auto source = source_.lock();
        if (!source) return;
        ++number_;
        cv::PixelBuffer picture = o_.staticFrame ? frame_ : makeFrame(o_, number_);
        if (!picture) return;
        // One clock reading serves as both the presentation time and the host time of the send, so
        // the two agree.
        const cm::Time now = cm::clockGetTime(cm::clockGetHostTimeClock());
        cm::SampleTimingInfo timing{cm::timeMake(1, 30), now, cm::kTimeInvalid};
        cm::SampleBuffer sample;
        if (cm::sampleBufferCreateReadyWithImageBuffer(cf::kAllocatorDefault, picture, format_,
                                                       &timing, &sample) != 0) {
            return;
        }
        source->stream()->sendSampleBuffer(sample, cmio::CMIOExtensionStreamDiscontinuityFlagNone,
                                           std::uint64_t(now.value));
    }

    const Options& o_;
    cmio::ExtensionDeviceRef device_;
    cv::PixelBuffer frame_;
    cm::FormatDescription format_;
    std::vector<std::shared_ptr<TestStream>> streams_;
    std::weak_ptr<TestStream> source_;
    dispatch::Source timer_;
    std::uint64_t number_ = 0;
};

bool TestStream::startStreamAndReturnError(cmio::ErrorLocation) {
    // Refused before any state changes, so no reader is counted, the clock stays off and no
    // generation is used up.
    if (o_.refuseStart) {
        say(std::string("start ") + (sink_ ? "sink" : "source") + " refused");
        return false;
    }
    if (!sink_) {
        // The clock starts on the change from 0 to 1 reader and stops on the change from 1 to 0,
        // so with two readers the first stop leaves the frames flowing.
        if (readers_++ == 0) device_->startClock();
        say("start source readers=" + std::to_string(readers_));
        return true;
    }
    if (!writer_) return false;
    // A second start of a running sink succeeds without calling consume(), which would otherwise
    // put two request chains on the same queue.
    if (running_) return true;
    running_ = true;
    ++generation_;
    say("start sink readers=0");
    // Comes before the first request, so the writer is told its queue changed while its frames are
    // still in it.
    if (o_.spuriousRemoved) hostos::testing::signalQueueAltered(stream_, writer_);
    // Three cases: --never-consume wins over the signal option; --consume-on-signal with the gate
    // closed leaves the start to gateOpened(); otherwise the first request goes out now, also when
    // the signal came before this start.
    if (!o_.neverConsume && !(o_.consumeOnSignal && !gateOpen())) consume(generation_);
    return true;
}

bool TestStream::stopStreamAndReturnError(cmio::ErrorLocation) {
    if (!sink_) {
        // A stop with no reader is accepted without a line; it also keeps the unsigned count from
        // wrapping below zero.
        if (readers_ == 0) return true;
        if (--readers_ == 0) device_->stopClock();
        say("stop source readers=" + std::to_string(readers_));
        return true;
    }
    running_ = false;
    // Makes answers and delayed requests still under way stale, so none of them can reach a later
    // run of this sink.
    ++generation_;
    writer_.reset();
    // Lets go of the buffers held by --keep-consumed and --keep-all, which is where those two
    // options promise to end their hold.
    kept_.reset();
    keptAll_.clear();
    say("stop sink readers=0");
    return true;
}

// Asks the writer for one buffer; the answer's handler schedules the next call, so one chain runs
// for each generation. The chain ends when the sink stops, the generation changes or the writer is
// gone. It must run on the main queue, where the sink's state is read and changed without a lock.
void TestStream::consume(std::uint64_t generation) {
    if (!running_ || generation != generation_ || !writer_) return;
    auto self = shared_from_this();
    // True on this thread for the length of the request. A completion that runs inside the call
    // finds it true and reports consume-inline; one on another thread sees that thread's own copy,
    // which is false, and one run later on this thread finds it cleared.
    static thread_local bool tInRequest = false;
    static const std::thread::id kMain = std::this_thread::get_id();  // first called on main
    tInRequest = true;
    stream_->consumeSampleBufferFromClient(
        writer_, [self, generation](cm::SampleBuffer buffer, std::uint64_t sequence,
                                    cmio::ExtensionStreamDiscontinuityFlags, bool more,
                                    std::optional<ns::Error> error) {
            if (tInRequest) say("consume-inline");
            const bool onMain = std::this_thread::get_id() == kMain;
            // The thread is noted before this hop because the block itself runs on the main queue.
            // The hop brings the handling back to where the sink's state lives, and keeps a
            // completion run inside the request from nesting into the next one.
            dispatch::async(dispatch::getMainQueue(), [self, generation, buffer, sequence, more,
                                                       error, onMain] {
                // The sink may have stopped, or stopped and started again, between the request and
                // this block. Returning here also ends the old chain, as no further request is
                // scheduled.
                if (!self->running_ || generation != self->generation_) return;
                if (buffer && !error) {
                    if (self->o_.reportCompletions)
                        say(std::string("completion via=") + (onMain ? "main" : "thread"));
                    // Stays 0 when the buffer has no image or its memory cannot be locked, so
                    // first=0 can mean either that or a picture that begins with zeros.
                    std::uint64_t first = 0;
                    cv::PixelBuffer image = cm::sampleBufferGetImageBuffer(buffer);
                    if (image &&
                        cv::pixelBufferLockBaseAddress(image, cv::kPixelBufferLock_ReadOnly) == 0) {
                        std::memcpy(&first, cv::pixelBufferGetBaseAddress(image), sizeof first);
                        cv::pixelBufferUnlockBaseAddress(image, cv::kPixelBufferLock_ReadOnly);
                    }
                    say("consumed seq=" + std::to_string(sequence) + " more=" + (more ? "1" : "0") +
                        " first=" + std::to_string(first));
                    // Storing the new buffer replaces the earlier one, so that one is held until
                    // its successor has arrived, not just until the next request.
                    if (self->o_.keepConsumed) self->kept_ = buffer;
                    if (self->o_.keepAll) self->keptAll_.push_back(buffer);
                    // Tells the platform which sequence number was taken and at what host time.
                    self->stream_->notifyScheduledOutputChanged(
                        cmio::ExtensionScheduledOutput::scheduledOutputWithSequenceNumber(
                            sequence,
                            std::uint64_t(cm::clockGetTime(cm::clockGetHostTimeClock()).value)));
                } else {
                    // An answer with neither buffer nor error prints code=0 and is followed by the
                    // normal consume delay, not the error delay.
                    say("consume-error code=" + std::to_string(error ? error->code : 0));
                }
                // Errors (a departed writer) are retried at the frame period, as a camera would.
                const std::int64_t delay = error ? 33'333'333 : self->o_.consumeDelayMs * 1'000'000;
                // The delay is in nanoseconds: --consume-delay-ms 50 gives 50'000'000. A delay of
                // 0 still goes through the queue. The generation is passed on unchanged, so a stop
                // during the wait cancels the request.
                dispatch::after(dispatch::time(dispatch::TIME_NOW, delay), dispatch::getMainQueue(),
                                [self, generation] { self->consume(generation); });
            });
        });
    tInRequest = false;
}

// Owns the devices, answers connection requests and supplies the provider's properties. The
// provider is created on the main queue, the same queue used by the frame clocks and the
// consumption chain.
class TestProvider final : public cmio::ExtensionProviderSource {
  public:
    explicit TestProvider(const Options& o) : o_(o) {
        provider_ = cmio::ExtensionProvider::create(this, dispatch::getMainQueue());
        std::uint32_t index = 0;
        // Takes index 0 when present, which moves the ids of the normal devices up by one compared
        // with a run without the option.
        if (o.badUidDeviceFirst)
            devices_.push_back(std::make_unique<TestDevice>(o, index++, "unreadable", false, true));
        for (std::size_t i = 0; i < o.uids.size(); ++i) {
            const int k = static_cast<int>(i) + 1;
            bool withSink = !o.noSink;
            // Device numbers count from 1 over the uid list and leave out the unreadable device.
            // With --no-sink-device 2 and three uids, k is 1, 2, 3 and the second device alone
            // loses its sink.
            for (int n : o.noSinkDevices) withSink = withSink && n != k;
            devices_.push_back(
                std::make_unique<TestDevice>(o, index++, o.uids[i], withSink, false));
        }
        for (auto& d : devices_) provider_->addDevice(d->device(), nullptr);
    }
    const cmio::ExtensionProviderRef& provider() const { return provider_; }
    // Judges by the first stream of the first device that has one: the daemon has published it if
    // it has a host. A device without streams, such as the one with the unreadable UID, is passed
    // over. With no streams at all the answer is false.
    bool published() const {
        for (const auto& d : provider_->devices()) {
            for (const auto& s : d->streams()) return s->host() != nullptr;
        }
        return false;
    }

    // The line is printed before the answer, so a client turned away by --refuse-connect shows up
    // as well. A client without a signing id is shown as "none".
    bool connectClient(const cmio::ExtensionClientRef& client, cmio::ErrorLocation) override {
        say("connect pid=" + std::to_string(client->pid()) +
            " signing=" + client->signingID().value_or("none"));
        return !o_.refuseConnect;
    }
    void disconnectClient(const cmio::ExtensionClientRef& client) override {
        say("disconnect pid=" + std::to_string(client->pid()));
    }
    cmio::PropertySet availableProperties() override {
        return {cmio::CMIOExtensionPropertyProviderManufacturer};
    }
    std::shared_ptr<cmio::ExtensionProviderProperties> providerPropertiesForProperties(
        const cmio::PropertySet&, cmio::ErrorLocation) override {
        auto p = cmio::ExtensionProviderProperties::providerPropertiesWithDictionary({});
        p->setManufacturer(o_.manufacturer);
        return p;
    }
    bool setProviderProperties(const cmio::ExtensionProviderProperties&,
                               cmio::ErrorLocation) override {
        return true;
    }

  private:
    const Options& o_;
    cmio::ExtensionProviderRef provider_;
    std::vector<std::unique_ptr<TestDevice>> devices_;
};

}  // namespace

int main(int argc, char** argv) {
    // Static, because streams and devices keep references to it and the pool handler below reads
    // it without a capture.
    static const Options options = parse(argc, argv);
    if (options.consumeOnSignal) {
        // Blocked before any thread starts, so that only the waiting thread takes it.
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        // Threads created later inherit this mask. A thread with the signal unblocked would take
        // it with the default action, which ends the process.
        pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
        // Waits in a normal thread because a signal handler could not queue work this way. It
        // takes one signal and ends; later ones stay blocked and have no effect.
        std::thread([usr1] {
            int sig = 0;
            sigwait(&usr1, &sig);
            dispatch::async(dispatch::getMainQueue(), [] {
                // Set before the loop and in the same main-queue block, so a sink that starts
                // afterwards sees the gate open while those already running are woken here.
                gGate = true;
                for (auto& weak : gGated) {
                    if (auto s = weak.lock()) s->gateOpened();
                }
            });
        }).detach();
    }
    static TestProvider provider(options);
    cmio::ExtensionProvider::startServiceWithProvider(provider.provider());
    static dispatch::Source poolReport;
    // Polls every 20 ms and prints on a difference, so a change that is undone between two polls
    // goes unreported. The row size passed is four bytes per pixel: 256 for the default width of
    // 64.
    if (options.reportPool) {
        poolReport =
            dispatch::sourceCreate(dispatch::SOURCE_TYPE_TIMER, 0, 0, dispatch::getMainQueue());
        dispatch::sourceSetTimer(poolReport, dispatch::time(dispatch::TIME_NOW, 0), 20'000'000,
                                 1'000'000);
        dispatch::sourceSetEventHandler(poolReport, [] {
            static std::string last;
            const auto w = std::size_t(options.width), h = std::size_t(options.height);
            const std::string line =
                "pool pooled=" + std::to_string(cv::detail::surfacePoolSize(w, h, w * 4)) +
                " elsewhere=" + std::to_string(cv::detail::surfacePoolUsedElsewhere(w, h, w * 4));
            // last begins empty, so the first poll prints a line, which gives a test its starting
            // values.
            if (line != last) say(last = line);
        });
        dispatch::resume(poolReport);
    }
    // Checked before "ready", so a test that waits for that line knows the devices can be found;
    // otherwise it gets exit status 1 and a message on stderr.
    if (!provider.published()) {
        std::fputs("hostos-test-extension: the daemon did not publish the provider\n", stderr);
        return 1;
    }
    say("ready");
    // Runs the main queue's work: client requests, frame clocks, consumption and pool reports are
    // handled from here on.
    cf::runLoopRun();
    return 0;
}
