// What a camera client finds: devices, their streams and properties, as discovery reads them, and
// the shapes the test extension's switches give.
#include <cstdlib>
#include <filesystem>
#include <variant>

#include "HostFixture.h"

namespace hosttest {
namespace {

using namespace cmio;

// Acts as one more camera client: each HostTest case gets a private daemon, starts the test
// extension with chosen switches where it needs cameras, and reads the result from the test
// process through the fixture's helpers. The first two tests cover property values, stream order,
// buffer sizes and a writable system property. The shape table then pairs switches with a check,
// and one parameterized test starts the extension with a row's switches before it runs that row's
// check. The last test uses no fixture, because it needs a runtime directory in which no daemon
// runs.
TEST_F(HostTest, PropertiesReadAsClientsExpect) {
    startExtension({"--manufacturer", "Maker", "--model", "Model X"});
    Camera cam = findCamera();
    // findCamera() reports whatever it did not find as 0, so the test stops here instead of
    // reading properties of object 0.
    ASSERT_NE(cam.device, 0u);
    ASSERT_NE(cam.source, 0u);
    ASSERT_NE(cam.sink, 0u);

    struct Case {
        const char* what;
        ObjectID object;
        PropertySelector selector;
        // The alternative held decides which reader the loop uses, so numbers are written as
        // unsigned values (0u, 1u) and texts as std::string.
        std::variant<std::string, std::uint32_t> expected;
    };
    const Case cases[] = {
        {"device uid", cam.device, kCMIODevicePropertyDeviceUID, std::string(kUid)},
        {"device name", cam.device, kCMIOObjectPropertyName, std::string("Test Device ") + kUid},
        {"manufacturer from the provider", cam.device, kCMIOObjectPropertyManufacturer,
         std::string("Maker")},
        {"model from the device", cam.device, kCMIODevicePropertyModelUID, std::string("Model X")},
        {"transport from the device", cam.device, kCMIODevicePropertyTransportType, fourCC("virt")},
        {"sink direction as a client sees it", cam.sink, kCMIOStreamPropertyDirection, 0u},
        {"source direction", cam.source, kCMIOStreamPropertyDirection, 1u},
        {"sink name", cam.sink, kCMIOObjectPropertyName, std::string("Test Input")},
    };
    for (const Case& c : cases) {
        if (auto* s = std::get_if<std::string>(&c.expected)) {
            std::string got;
            EXPECT_EQ(readString(c.object, c.selector, &got), 0) << c.what;
            EXPECT_EQ(got, *s) << c.what;
            // A string property is one reference, whatever its length.
            auto a = address(c.selector);
            std::uint32_t size = 0;
            EXPECT_EQ(objectGetPropertyDataSize(c.object, &a, 0, nullptr, &size), 0);
            EXPECT_EQ(size, sizeof(cf::StringRef)) << c.what;
        } else {
            // Starts at a value no case expects; with 0 here, the sink's expected direction 0
            // would match even if the read wrote nothing.
            std::uint32_t got = ~0u;
            EXPECT_EQ(readU32(c.object, c.selector, &got), 0) << c.what;
            EXPECT_EQ(got, std::get<std::uint32_t>(c.expected)) << c.what;
        }
    }

    OSStatus s;
    // The scope filters by direction as a client sees it: output gives the sink, input the source.
    // The global scope gives both, in the order they were published.
    EXPECT_EQ(objects(cam.device, kCMIODevicePropertyStreams, kCMIODevicePropertyScopeOutput, &s),
              std::vector<ObjectID>{cam.sink});
    EXPECT_EQ(objects(cam.device, kCMIODevicePropertyStreams, kCMIODevicePropertyScopeInput, &s),
              std::vector<ObjectID>{cam.source});
    EXPECT_EQ(objects(cam.device, kCMIODevicePropertyStreams, kCMIOObjectPropertyScopeGlobal, &s),
              (std::vector<ObjectID>{cam.source, cam.sink}));

    StreamFormat format{};
    cm::Time duration{};
    std::uint32_t used = 0;
    auto fa = address(kCMIOStreamPropertyFormatDescription);
    auto ta = address(kCMIOStreamPropertyFrameDuration);
    ASSERT_EQ(objectGetPropertyData(cam.sink, &fa, 0, nullptr, sizeof format, &used, &format), 0);
    EXPECT_EQ(format.pixelFormat, cv::kPixelFormatType_32BGRA);
    EXPECT_EQ(format.width, 64);
    EXPECT_EQ(format.height, 48);
    ASSERT_EQ(objectGetPropertyData(cam.source, &ta, 0, nullptr, sizeof duration, &used, &duration),
              0);
    // Compares the times by value, so an equal duration on another timescale would pass too.
    EXPECT_EQ(cm::timeCompare(duration, cm::timeMake(1, 30)), 0);

    // Errors name what is wrong.
    std::uint32_t n = 0;
    // Three different mistakes, three different codes: a selector the device does not have, an
    // object number that is not in use, and a buffer of 4 bytes for a whole Time. A single value
    // is refused when it does not fit, unlike the list read below.
    EXPECT_EQ(readU32(cam.device, fourCC("zzzz"), &n), kCMIOHardwareUnknownPropertyError);
    EXPECT_EQ(readU32(999, kCMIOStreamPropertyDirection, &n), kCMIOHardwareBadObjectError);
    EXPECT_EQ(objectGetPropertyData(cam.source, &ta, 0, nullptr, 4, &used, &duration),
              kCMIOHardwareBadPropertySizeError);
    // A short buffer takes as many whole identifiers as fit.
    ObjectID one = 0;
    auto all = address(kCMIODevicePropertyStreams);
    ASSERT_EQ(objectGetPropertyData(cam.device, &all, 0, nullptr, 6, &used, &one), 0);
    // 6 bytes hold one 4-byte identifier and a half, so 4 are reported as used, and the one
    // delivered is the first in list order, the source.
    EXPECT_EQ(used, 4u);
    EXPECT_EQ(one, cam.source);
}

TEST_F(HostTest, AllowScreenCaptureIsWritableOnTheSystemObject) {
    auto a = address(kCMIOHardwarePropertyAllowScreenCaptureDevices);
    const std::uint32_t yes = 1;
    EXPECT_EQ(objectSetPropertyData(kObjectSystemObject, &a, 0, nullptr, sizeof yes, &yes), 0);
    std::uint32_t back = 0;
    EXPECT_EQ(readU32(kObjectSystemObject, a.mSelector, &back), 0);
    EXPECT_EQ(back, 1u);
    // The value is a 32-bit number, so a write that announces 2 bytes is refused by its size.
    EXPECT_EQ(objectSetPropertyData(kObjectSystemObject, &a, 0, nullptr, 2, &yes),
              kCMIOHardwareBadPropertySizeError);
    OSStatus s;
    // This test starts no extension, so the daemon has no device to list. The status is checked as
    // well, because objects() can also return an empty list when its size call fails.
    EXPECT_TRUE(objects(kObjectSystemObject, kCMIOHardwarePropertyDevices,
                        kCMIOObjectPropertyScopeGlobal, &s)
                    .empty());
    EXPECT_EQ(s, 0) << "a machine without cameras has an empty, readable device list";
}

// The shapes discovery must cope with, from the test extension's switches.
struct Shape {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    const char* what;
    std::vector<std::string> args;
    // A plain function pointer, so the lambdas in the table capture nothing and reach the cameras
    // through the free helpers. It returns void, which the ASSERT macros need; a failed one leaves
    // only the check.
    void (*check)();
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Shape;
// failures then show the description instead of raw bytes.
void PrintTo(const Shape& s, std::ostream* os) {
    *os << s.what;
}

// Checks the status itself, because the device list must be readable in each shape that calls it,
// even when the devices in it are not.
std::vector<ObjectID> devices() {
    OSStatus s;
    auto d = objects(kObjectSystemObject, kCMIOHardwarePropertyDevices,
                     kCMIOObjectPropertyScopeGlobal, &s);
    EXPECT_EQ(s, 0);
    return d;
}

// Hands the status to the caller: one shape expects this read to fail, and others need to tell an
// empty list from a failed one.
std::vector<ObjectID> outputStreams(ObjectID device, OSStatus* s) {
    return objects(device, kCMIODevicePropertyStreams, kCMIODevicePropertyScopeOutput, s);
}

const Shape kShapes[] = {
    {"UnreadableUidFirst",
     "a device whose uid cannot be read comes first",
     {"--bad-uid-device-first"},
     [] {
         auto d = devices();
         // The exact count is asserted before indexing. The order matters too: the unreadable
         // device must be d[0], so that a client which gives up at the first error would miss the
         // good one behind it.
         ASSERT_EQ(d.size(), 2u);
         std::string uid;
         EXPECT_NE(readString(d[0], kCMIODevicePropertyDeviceUID, &uid), 0);
         EXPECT_EQ(readString(d[1], kCMIODevicePropertyDeviceUID, &uid), 0);
         EXPECT_EQ(uid, kUid);
     }},
    {"SinkFirst",
     "the sink is listed before the source",
     {"--sink-first"},
     [] {
         Camera c = findCamera();
         OSStatus s;
         // The reverse of the default order that PropertiesReadAsClientsExpect sees, so a client
         // cannot tell source from sink by position.
         EXPECT_EQ(
             objects(c.device, kCMIODevicePropertyStreams, kCMIOObjectPropertyScopeGlobal, &s),
             (std::vector<ObjectID>{c.sink, c.source}));
     }},
    {"NoSink",
     "a camera without a sink",
     {"--no-sink"},
     [] {
         OSStatus s;
         EXPECT_TRUE(outputStreams(findCamera().device, &s).empty());
         // Having no sink is a successful read of an empty list, not an error.
         EXPECT_EQ(s, 0);
     }},
    {"UnreadableDirectionFirst",
     "an output stream whose direction cannot be read comes first",
     {"--bad-direction-stream"},
     [] {
         OSStatus s;
         auto out = outputStreams(findCamera().device, &s);
         ASSERT_EQ(out.size(), 2u);
         // 7 is neither direction, so the final 0 must come from the second read. This shape is
         // also why findCamera() takes the last output stream and not the first.
         std::uint32_t dir = 7;
         EXPECT_NE(readU32(out[0], kCMIOStreamPropertyDirection, &dir), 0);
         EXPECT_EQ(readU32(out[1], kCMIOStreamPropertyDirection, &dir), 0);
         EXPECT_EQ(dir, 0u);
     }},
    {"TwoDevicesOneUid",
     "two devices with one uid, the first without a sink",
     {"--uid", kUid, "--uid", kUid, "--no-sink-device", "1"},
     [] {
         auto d = devices();
         ASSERT_EQ(d.size(), 2u);
         OSStatus s;
         // The switch's "1" counts from one: it takes the sink from d[0] and leaves d[1] with its
         // own. A client looking for a sink therefore cannot stop at the first device whose uid
         // matches.
         EXPECT_TRUE(outputStreams(d[0], &s).empty());
         EXPECT_EQ(outputStreams(d[1], &s).size(), 1u);
     }},
    {"UnreadableStreamList",
     "the device's stream list cannot be read",
     {"--fail-device-property", "stm#"},
     [] {
         OSStatus s;
         // Only the status matters here, so the returned list is dropped. at() throws if no device
         // was listed, where an index would read past the end.
         outputStreams(devices().at(0), &s);
         EXPECT_NE(s, 0);
     }},
    {"RefusedClient",
     "a provider that refuses the client: listed, but nothing about it can be read",
     {"--refuse-connect"},
     [] {
         auto d = devices();
         // The device still counts in the list; the refusal shows only once a property of it is
         // read.
         ASSERT_EQ(d.size(), 1u);
         std::string uid;
         EXPECT_NE(readString(d[0], kCMIODevicePropertyDeviceUID, &uid), 0);
     }},
    {"NumberedDevices",
     "--devices makes numbered devices",
     {"--devices", "3"},
     [] {
         auto d = devices();
         ASSERT_EQ(d.size(), 3u);
         std::string uid;
         EXPECT_EQ(readString(d[2], kCMIODevicePropertyDeviceUID, &uid), 0);
         // The suffix counts from one while the list counts from zero, so d[2] is
         // "hostos.test.camera.3".
         EXPECT_EQ(uid, std::string(kUid) + ".3");
     }},
};

// Joins the fixture's private daemon with a Shape parameter, so each row runs against a daemon of
// its own and no devices carry over from the row before.
class DiscoveryShapes : public HostTest, public ::testing::WithParamInterface<Shape> {};

TEST_P(DiscoveryShapes, AsPublished) {
    // Returns once the extension has printed "ready" or the wait has run out, so the check needs
    // no waiting of its own.
    startExtension(GetParam().args);
    GetParam().check();
}

// The generator names each case after its row, for example
// Switches/DiscoveryShapes.AsPublished/SinkFirst, which keeps names stable when rows are added or
// moved.
INSTANTIATE_TEST_SUITE_P(Switches, DiscoveryShapes, ::testing::ValuesIn(kShapes),
                         [](const auto& p) { return std::string(p.param.name); });

// A plain TEST, since HostTest would start a daemon. It points the runtime directory at a new,
// empty one and expects each call to give the same "not running" status.
TEST(NoDaemon, EveryCallFailsAsNotRunning) {
    // mkdtemp() replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/hostos-nodaemon-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    ::setenv("HOSTOS_RUNTIME_DIR", dir, 1);
    auto a = address(kCMIOHardwarePropertyDevices);
    std::uint32_t size = 0, used = 0, value = 1;
    cm::SimpleQueue queue;
    EXPECT_EQ(objectGetPropertyDataSize(kObjectSystemObject, &a, 0, nullptr, &size),
              kCMIOHardwareNotRunningError);
    EXPECT_EQ(objectGetPropertyData(kObjectSystemObject, &a, 0, nullptr, 4, &used, &value),
              kCMIOHardwareNotRunningError);
    EXPECT_EQ(objectSetPropertyData(kObjectSystemObject, &a, 0, nullptr, 4, &value),
              kCMIOHardwareNotRunningError);
    // The stream and device numbers here and below name nothing real; the missing daemon is
    // reported before they could matter. The queue must stay empty on failure.
    EXPECT_EQ(streamCopyBufferQueue(3, nullptr, nullptr, &queue), kCMIOHardwareNotRunningError);
    EXPECT_FALSE(queue);
    EXPECT_EQ(deviceStartStream(2, 3), kCMIOHardwareNotRunningError);
    EXPECT_EQ(deviceStopStream(2, 3), kCMIOHardwareNotRunningError);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace hosttest
