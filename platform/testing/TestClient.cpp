// hostos-test-client: a camera client for the platform's tests, one process per client.
//
//   list                        every device and stream with their properties, one line each
//   read --uid U [--frames N] [--stall] [--no-stop]
//                               starts U's source stream and prints "frame first=F surfaces=S" per
//                               frame taken from its queue, then "done frames=N surfaces=S"
//                               (--stall: never takes frames, prints "count=C callbacks=K" every
//                               100 ms; --no-stop: ends without stopping the stream)
//   write --uid U [--frames N] [--no-wait] [--hold] [--timeout-ms T]
//                               starts U's sink stream and enqueues N numbered frames, each after
//                               the previous one was taken ("ack I"), or all at once (--no-wait);
//                               --hold: prints "holding" and waits to be killed
//
// Failures print "error <what> <status>" and exit 1; a frame not taken in time prints "timeout I"
// and exits 2; a queue that is not empty before a send prints "busy I" and exits 3.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hostos/cf.h"
#include "hostos/cmio.h"
#include "hostos/dispatch.h"
#include "hostos/media.h"
#include "hostos/testing/HostFaults.h"
#include "hostos/testing/Samples.h"

namespace {

using namespace cmio;

// Flushes every line because stdout is block-buffered when it is a pipe: a test waiting for
// "started" would otherwise not see it, and a killed client would lose what it had printed.
void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& what, OSStatus status) {
    say("error " + what + " " + std::to_string(status));
    std::exit(1);
}

ObjectPropertyAddress address(PropertySelector selector,
                              PropertyScope scope = kCMIOObjectPropertyScopeGlobal) {
    return {selector, scope, kCMIOObjectPropertyElementMain};
}

// Asks for the size first and then for the data, at four bytes an ID: a size of 12 makes room for
// three. Callers have to look at the status, because a failed second call still returns a vector
// of that length.
std::vector<ObjectID> list(ObjectID object, const ObjectPropertyAddress& a, OSStatus* status) {
    std::uint32_t size = 0;
    *status = objectGetPropertyDataSize(object, &a, 0, nullptr, &size);
    std::vector<ObjectID> ids(size / 4);
    if (*status != 0 || ids.empty()) return ids;
    std::uint32_t used = 0;
    *status = objectGetPropertyData(object, &a, 0, nullptr, size, &used, ids.data());
    return ids;
}

std::string text(ObjectID object, PropertySelector selector) {
    auto a = address(selector);
    cf::StringRef raw = nullptr;
    std::uint32_t used = 0;
    OSStatus s = objectGetPropertyData(object, &a, 0, nullptr, sizeof raw, &used, &raw);
    // Adopting takes over the reference the property call returned, so it is released together
    // with str.
    cf::String str = cf::String::adopt(raw);
    // A failed read shows up as the status in angle brackets, which lets one line of the listing
    // carry both values and errors.
    return s == 0 ? str.str() : "<" + std::to_string(s) + ">";
}

std::string number(ObjectID object, PropertySelector selector) {
    auto a = address(selector);
    std::uint32_t v = 0, used = 0;
    OSStatus s = objectGetPropertyData(object, &a, 0, nullptr, sizeof v, &used, &v);
    return s == 0 ? std::to_string(v) : "<" + std::to_string(s) + ">";
}

// A stream of 0 means the device has none in that direction; doRead and doWrite check for it
// before using it.
struct Found {
    ObjectID device = 0, source = 0, sink = 0;
};

// Returns only for a device that exists: a failed device list or an unknown uid ends the process
// through fail.
Found find(const std::string& uid) {
    OSStatus s;
    auto devices = list(kObjectSystemObject, address(kCMIOHardwarePropertyDevices), &s);
    if (s != 0) fail("devices", s);
    for (ObjectID d : devices) {
        if (text(d, kCMIODevicePropertyDeviceUID) != uid) continue;
        Found f{d, 0, 0};
        auto in = list(d, address(kCMIODevicePropertyStreams, kCMIODevicePropertyScopeInput), &s);
        // The source is the first input stream, whereas the sink below is the last output stream:
        // outputs 7 and 9 give sink 9. A failed stream list counts as having no stream.
        if (s == 0 && !in.empty()) f.source = in.front();
        auto out = list(d, address(kCMIODevicePropertyStreams, kCMIODevicePropertyScopeOutput), &s);
        if (s == 0 && !out.empty()) f.sink = out.back();
        return f;
    }
    fail("no-device", 0);
}

int doList() {
    OSStatus s;
    auto devices = list(kObjectSystemObject, address(kCMIOHardwarePropertyDevices), &s);
    if (s != 0) fail("devices", s);
    for (ObjectID d : devices) {
        say("device " + std::to_string(d) + " uid=" + text(d, kCMIODevicePropertyDeviceUID) +
            " name=" + text(d, kCMIOObjectPropertyName) +
            " manufacturer=" + text(d, kCMIOObjectPropertyManufacturer) +
            " model=" + text(d, kCMIODevicePropertyModelUID) +
            " transport=" + number(d, kCMIODevicePropertyTransportType));
        for (PropertyScope scope :
             {kCMIODevicePropertyScopeInput, kCMIODevicePropertyScopeOutput}) {
            auto streams = list(d, address(kCMIODevicePropertyStreams, scope), &s);
            for (ObjectID st : streams) {
                StreamFormat f{};
                cm::Time t{};
                std::uint32_t used = 0;
                auto fa = address(kCMIOStreamPropertyFormatDescription);
                auto ta = address(kCMIOStreamPropertyFrameDuration);
                // The two statuses are kept apart so that one unreadable property prints <err> in
                // its place and the rest of the line still appears.
                OSStatus fs = objectGetPropertyData(st, &fa, 0, nullptr, sizeof f, &used, &f);
                OSStatus ts = objectGetPropertyData(st, &ta, 0, nullptr, sizeof t, &used, &t);
                say("stream " + std::to_string(st) + " device=" + std::to_string(d) +
                    " scope=" + (scope == kCMIODevicePropertyScopeInput ? "input" : "output") +
                    " direction=" + number(st, kCMIOStreamPropertyDirection) +
                    " name=" + text(st, kCMIOObjectPropertyName) + " format=" +
                    (fs == 0 ? std::to_string(f.width) + "x" + std::to_string(f.height) : "<err>") +
                    " duration=" +
                    (ts == 0 ? std::to_string(t.value) + "/" + std::to_string(t.timescale)
                             : "<err>"));
            }
        }
    }
    return 0;
}

// Counts queue changes not yet waited for. A signal that comes before the wait is kept, so a
// change between two waits is not missed.
dispatch::Semaphore gAltered;
// Atomic because the --stall loop reads it while the callback may be running on another thread.
std::atomic<long> gCallbacks{0};

void altered(ObjectID, void*, void*) {
    gCallbacks.fetch_add(1);
    dispatch::semaphoreSignal(gAltered);
}

int doRead(const std::string& uid, long frames, bool stall, bool noStop) {
    Found f = find(uid);
    if (f.source == 0) fail("no-source", 0);
    cm::SimpleQueue queue;
    // The callback is in place before the stream starts, so the first frame already signals.
    if (OSStatus s = streamCopyBufferQueue(f.source, &altered, nullptr, &queue); s != 0)
        fail("queue", s);
    if (OSStatus s = deviceStartStream(f.device, f.source); s != 0) fail("start", s);
    say("started");
    // This loop has no exit: the client runs until it is killed, and the stream is not stopped
    // from here.
    if (stall) {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            say("count=" + std::to_string(cm::simpleQueueGetCount(queue)) +
                " callbacks=" + std::to_string(gCallbacks.load()));
        }
    }
    long got = 0;
    while (got < frames) {
        // The five seconds apply to each wait, not to the whole run, so a long read succeeds as
        // long as changes keep coming.
        if (dispatch::semaphoreWait(
                gAltered, dispatch::time(dispatch::TIME_NOW, 5 * dispatch::NSEC_PER_SEC)) != 0) {
            fail("no-frame", 0);
        }
        // Empties the queue at each wake-up, since several frames may have arrived by then. Their
        // remaining signals cause wake-ups that find nothing: with two frames and two signals the
        // first pass takes both, the second none, and the outer loop waits again.
        while (cm::SampleBuffer b = cm::simpleQueueDequeue(queue)) {
            cv::PixelBuffer image = cm::sampleBufferGetImageBuffer(b);
            std::uint64_t first = 0;
            // If the lock fails, the frame still counts and prints first=0.
            if (cv::pixelBufferLockBaseAddress(image, cv::kPixelBufferLock_ReadOnly) == 0) {
                // Reads back the eight bytes that numberedPicture puts at the start of a picture.
                std::memcpy(&first, cv::pixelBufferGetBaseAddress(image), sizeof first);
                cv::pixelBufferUnlockBaseAddress(image, cv::kPixelBufferLock_ReadOnly);
            }
            ++got;
            say("frame first=" + std::to_string(first) +
                " surfaces=" + std::to_string(hostos::testing::receivedSurfaceCount()));
            // Leaves further frames in the queue, so no more than the requested number of lines is
            // printed.
            if (got >= frames) break;
        }
    }
    if (!noStop) {
        deviceStopStream(f.device, f.source);
        cm::SimpleQueue again;
        // Passing a null callback takes altered off the queue; the queue handed back is not used.
        streamCopyBufferQueue(f.source, nullptr, nullptr, &again);
    }
    say("done frames=" + std::to_string(got) +
        " surfaces=" + std::to_string(hostos::testing::receivedSurfaceCount()));
    return 0;
}

int doWrite(const std::string& uid, long frames, bool noWait, bool hold, long timeoutMs) {
    Found f = find(uid);
    if (f.sink == 0) fail("no-sink", 0);
    cm::SimpleQueue queue;
    if (OSStatus s = streamCopyBufferQueue(f.sink, &altered, nullptr, &queue); s != 0)
        fail("queue", s);
    if (OSStatus s = deviceStartStream(f.device, f.sink); s != 0) fail("start", s);
    say("started");
    for (long i = 1; i <= frames; ++i) {
        // Each earlier frame was acknowledged before this point, so the queue should be empty.
        // "busy 1" means something was in it before the first send.
        if (!noWait && cm::simpleQueueGetCount(queue) != 0) {
            say("busy " + std::to_string(i));
            return 3;
        }
        cm::SampleBuffer sample = hostos::testing::numberedSample(std::uint64_t(i));
        // Enqueueing fails when the queue is full, so a --no-wait run with more frames than it
        // holds may end in "error enqueue".
        if (OSStatus s = cm::simpleQueueEnqueue(queue, sample); s != 0) fail("enqueue", s);
        if (noWait) {
            say("queued " + std::to_string(i));
            continue;
        }
        // The signal comes from the queue changing after the enqueue. The timeout is turned from
        // milliseconds into nanoseconds: the default 2000 becomes 2,000,000,000.
        if (dispatch::semaphoreWait(
                gAltered, dispatch::time(dispatch::TIME_NOW, timeoutMs * 1'000'000)) != 0) {
            say("timeout " + std::to_string(i));
            return 2;
        }
        say("ack " + std::to_string(i));
    }
    // Comes before the stop, so the client is killed with its stream still running and any untaken
    // frames still queued.
    if (hold) {
        say("holding count=" + std::to_string(cm::simpleQueueGetCount(queue)));
        // pause returns after a handled signal, hence the loop.
        for (;;) ::pause();
    }
    deviceStopStream(f.device, f.sink);
    cm::SimpleQueue again;
    streamCopyBufferQueue(f.sink, nullptr, nullptr, &again);
    // After --no-wait some frames may never have been taken; each is dequeued and released at
    // once.
    while (cm::simpleQueueDequeue(queue)) {
    }
    say("done");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Has to exist before any mode registers altered, which signals it.
    gAltered = dispatch::semaphoreCreate(0);
    // Every command-line error exits with 64, which keeps it apart from the 1, 2 and 3 the modes
    // use for their results.
    if (argc < 2) return 64;
    std::string mode = argv[1], uid = "hostos.test.camera";
    long frames = 1, timeoutMs = 2000;
    bool stall = false, noStop = false, noWait = false, hold = false;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // Advances the loop's own index, so an option's value is not read as an option next:
        // "--frames 3" uses up two arguments. An option at the end without its value exits.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) std::exit(64);
            return argv[++i];
        };
        // Options are not matched against the mode: "list --hold" is accepted and the flag has no
        // effect.
        if (a == "--uid")
            uid = next();
        else if (a == "--frames")
            frames = std::atol(next().c_str());
        else if (a == "--timeout-ms")
            timeoutMs = std::atol(next().c_str());
        else if (a == "--stall")
            stall = true;
        else if (a == "--no-stop")
            noStop = true;
        else if (a == "--no-wait")
            noWait = true;
        else if (a == "--hold")
            hold = true;
        else
            return 64;
    }
    if (mode == "list") return doList();
    if (mode == "read") return doRead(uid, frames, stall, noStop);
    if (mode == "write") return doWrite(uid, frames, noWait, hold, timeoutMs);
    return 64;
}
