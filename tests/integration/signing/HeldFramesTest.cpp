// Frames a reader holds while the bridge writes flat out, with the real daemon, vcamext and
// feedbridge: the writer's queue runs in shared memory and its pool reuses its surfaces, which the
// camera passes on to readers as they are, yet no frame the reader holds changes under it.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <set>

#include "CameraUnderTest.h"
#include "SigningWorld.h"
#include "common/Identifiers.h"
#include "hostos/cf.h"
#include "hostos/cmio.h"
#include "hostos/dispatch.h"
#include "hostos/media.h"

namespace {

using namespace std::chrono_literals;
using signingtest::CameraUnderTest;

cmio::ObjectPropertyAddress address(
    cmio::PropertySelector selector,
    cmio::PropertyScope scope = cmio::kCMIOObjectPropertyScopeGlobal) {
    return {selector, scope, cmio::kCMIOObjectPropertyElementMain};
}

std::vector<cmio::ObjectID> objects(cmio::ObjectID object, cmio::PropertySelector selector,
                                    cmio::PropertyScope scope) {
    auto a = address(selector, scope);
    std::uint32_t size = 0;
    if (cmio::objectGetPropertyDataSize(object, &a, 0, nullptr, &size) != 0) return {};
    std::vector<cmio::ObjectID> ids(size / sizeof(cmio::ObjectID));
    std::uint32_t used = 0;
    if (ids.empty() ||
        cmio::objectGetPropertyData(object, &a, 0, nullptr, size, &used, ids.data()) != 0) {
        return {};
    }
    return ids;
}

// The camera's source stream and its device.
std::pair<cmio::ObjectID, cmio::ObjectID> cameraSource() {
    for (cmio::ObjectID d : objects(cmio::kObjectSystemObject, cmio::kCMIOHardwarePropertyDevices,
                                    cmio::kCMIOObjectPropertyScopeGlobal)) {
        auto a = address(cmio::kCMIODevicePropertyDeviceUID);
        cf::StringRef raw = nullptr;
        std::uint32_t used = 0;
        if (cmio::objectGetPropertyData(d, &a, 0, nullptr, sizeof raw, &used, &raw) != 0) continue;
        if (cf::String::adopt(raw).str() != orvane::CameraIdentifier) continue;
        auto in = objects(d, cmio::kCMIODevicePropertyStreams, cmio::kCMIODevicePropertyScopeInput);
        if (!in.empty()) return {d, in.front()};
    }
    return {0, 0};
}

// FNV-1a 64 of every 8th row of a frame's pixels (every written picture differs in each row),
// read through the buffer's own read-only lock.
std::uint64_t pixelsOf(const cm::SampleBuffer& b) {
    cv::PixelBuffer image = cm::sampleBufferGetImageBuffer(b);
    if (cv::pixelBufferLockBaseAddress(image, cv::kPixelBufferLock_ReadOnly) != 0) return 0;
    const auto* p = static_cast<const std::uint8_t*>(cv::pixelBufferGetBaseAddress(image));
    const std::size_t stride = cv::pixelBufferGetBytesPerRow(image);
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t y = 0; y < cv::pixelBufferGetHeight(image); y += 8) {
        for (std::size_t i = 0; i < stride; ++i) h = (h ^ p[y * stride + i]) * 1099511628211ull;
    }
    cv::pixelBufferUnlockBaseAddress(image, cv::kPixelBufferLock_ReadOnly);
    return h;
}

void altered(cmio::ObjectID, void*, void* refCon) {
    dispatch::semaphoreSignal(*static_cast<dispatch::Semaphore*>(refCon));
}

TEST(HeldFrames, NoFrameAReaderHoldsChangesWhileTheWriterStreamsFlatOut) {
    CameraUnderTest camera;
    ASSERT_TRUE(camera.up()) << camera.log();
    camera.daemon().useInThisProcess();
    const auto [device, source] = cameraSource();
    ASSERT_NE(source, 0u);
    dispatch::Semaphore arrived = dispatch::semaphoreCreate(0);
    cm::SimpleQueue queue;
    ASSERT_EQ(cmio::streamCopyBufferQueue(source, &altered, &arrived, &queue), 0);
    ASSERT_EQ(cmio::deviceStartStream(device, source), 0);

    auto writer = camera.startWriter();
    ASSERT_EQ(CameraUnderTest::firstLine(*writer), R"({"ready":true})") << camera.log();

    // Each written picture differs; the reader keeps the last kHeld distinct ones it got, and
    // checks every one of them against the pixels it had when it came.
    constexpr std::size_t kHeld = 6;
    constexpr std::uint64_t kFrames = 240;
    struct Held {
        cm::SampleBuffer buffer;
        std::uint64_t pixels;
    };
    std::deque<Held> held;
    std::uint64_t checked = 0, changed = 0;
    std::set<std::uint64_t> distinct;
    for (std::uint64_t n = 1; n <= kFrames; ++n) {
        ASSERT_TRUE(writer->writeStdin(signingtest::patternFrame(n, std::uint32_t(n))));
        ASSERT_TRUE(writer->waitForStdoutLine("{\"ack\":" + std::to_string(n) + "}", 10s))
            << writer->stdoutText();
        while (cm::SampleBuffer b = cm::simpleQueueDequeue(queue)) {
            const std::uint64_t pixels = pixelsOf(b);
            if (!distinct.insert(pixels).second) continue;  // a repeat of a picture held or seen
            held.push_back(Held{std::move(b), pixels});
            if (held.size() > kHeld) held.pop_front();
        }
        if (n % 4 != 0) continue;  // the held frames are looked at after every fourth write
        for (const Held& h : held) {
            ++checked;
            changed += pixelsOf(h.buffer) != h.pixels;
        }
    }
    EXPECT_EQ(changed, 0u) << "of " << checked << " looks at held frames";
    EXPECT_GE(distinct.size(), kHeld) << "the reader saw too few pictures to hold";
    EXPECT_NE(camera.log().find("runs in shared memory"), std::string::npos)
        << "the writer's queue never ran in a ring:\n"
        << camera.log();

    writer->closeStdin();
    const auto status = writer->waitFor(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(0));
    held.clear();
    cmio::deviceStopStream(device, source);
    while (cm::simpleQueueDequeue(queue)) {
    }
}

}  // namespace
