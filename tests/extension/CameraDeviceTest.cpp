// The camera device: what it publishes, the black frame and the 30 Hz frame clock with its 250 ms
// freshness rule, all on virtual time.
#include "ExtensionFixture.h"

namespace orvane::test {
namespace {

using FrameClock = DeviceTest;

TEST_F(FrameClock, PublishesOneDeviceWithTheOutputStreamFirst) {
    const auto& platform = device->device();
    EXPECT_EQ(platform->localizedName(), "Orvane Camera");
    EXPECT_EQ(platform->legacyDeviceID(), std::string(CameraIdentifier));
    EXPECT_EQ(platform->source(), device.get());
    ASSERT_EQ(platform->streams().size(), 2u);
    EXPECT_EQ(platform->streams()[0], output->stream());
    EXPECT_EQ(platform->streams()[1], input->stream());

    EXPECT_EQ(output->stream()->localizedName(), "Orvane Camera");
    EXPECT_EQ(output->stream()->direction(), cmio::CMIOExtensionStreamDirectionSource);
    EXPECT_EQ(input->stream()->localizedName(), "Orvane Input");
    EXPECT_EQ(input->stream()->direction(), cmio::CMIOExtensionStreamDirectionSink);
    for (const auto& stream : platform->streams()) {
        EXPECT_EQ(stream->clockType(), cmio::CMIOExtensionStreamClockTypeHostTime);
    }
    EXPECT_EQ(output->stream()->source(), output.get());
    EXPECT_EQ(input->stream()->source(), input.get());

    // Fixed identifiers: the same on every build of the device, all three distinct.
    const auto again = CameraDevice::init();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->device()->deviceID(), platform->deviceID());
    EXPECT_EQ(again->output()->stream()->streamID(), output->stream()->streamID());
    EXPECT_EQ(again->input()->stream()->streamID(), input->stream()->streamID());
    EXPECT_NE(platform->deviceID(), output->stream()->streamID());
    EXPECT_NE(platform->deviceID(), input->stream()->streamID());
    EXPECT_NE(output->stream()->streamID(), input->stream()->streamID());
}

TEST_F(FrameClock, TicksAtOnceThenEveryPeriodWithBlackStampedAtTheTick) {
    device->start();
    time.runUntilIdle();
    time.advance(3 * kPeriod);
    const auto sends = sent();
    ASSERT_EQ(sends.size(), 4u);
    const std::uint64_t start = time.now() - 3 * kPeriod;
    for (std::size_t k = 0; k < sends.size(); ++k) {
        SCOPED_TRACE(k);
        const auto& send = sends[k];
        EXPECT_EQ(send.stream, output->stream().get());
        EXPECT_EQ(send.discontinuity, cmio::CMIOExtensionStreamDiscontinuityFlagNone);
        EXPECT_EQ(send.hostTimeInNanoseconds, start + k * kPeriod);
        const cm::Time pts = cm::sampleBufferGetPresentationTimeStamp(send.sampleBuffer);
        EXPECT_EQ(cm::timeCompare(pts, cm::timeMake(static_cast<cm::TimeValue>(start + k * kPeriod),
                                                    1'000'000'000)),
                  0);
        EXPECT_EQ(
            cm::timeCompare(cm::sampleBufferGetDuration(send.sampleBuffer), cm::timeMake(1, 30)),
            0);
        EXPECT_EQ(
            cm::sampleBufferGetDecodeTimeStamp(send.sampleBuffer).flags & cm::kTimeFlags_Valid, 0u);
        const auto picture = pictureOf(send.sampleBuffer);
        EXPECT_EQ(cv::pixelBufferGetWidth(picture), kFrameWidth);
        EXPECT_EQ(cv::pixelBufferGetHeight(picture), kFrameHeight);
        EXPECT_TRUE(allPixels(picture, kOpaqueBlack));
    }
    // Every black tick wraps the same black frame; nothing is copied.
    EXPECT_EQ(pictureOf(sends[0].sampleBuffer), pictureOf(sends[3].sampleBuffer));
}

TEST_F(FrameClock, ASecondStartMakesNoSecondTimer) {
    device->start();
    device->start();
    time.runUntilIdle();
    time.advance(2 * kPeriod);
    EXPECT_EQ(sent().size(), 3u);
}

TEST_F(FrameClock, StopEndsTheTicksAndARestartTicksAtOnce) {
    device->start();
    time.runUntilIdle();
    time.advance(10 * kMs);
    device->stop();
    time.advance(10 * kPeriod);
    EXPECT_EQ(sent().size(), 1u);

    device->start();
    time.runUntilIdle();
    const auto sends = sent();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].hostTimeInNanoseconds, time.now());
}

// Sends at exactly the given ages of a frame received while the clock runs: the frame while its
// age is at most 250 ms, black from the first tick past that.
struct FreshnessCase {
    std::uint64_t age;
    bool frameSent;
};

class Freshness : public DeviceTest, public ::testing::WithParamInterface<FreshnessCase> {};

TEST_P(Freshness, AFrameIsSentUntilItIsOlderThan250ms) {
    const auto frame = makeFrame(200);
    device->receive(frame);
    time.advance(GetParam().age);
    device->start();
    time.runUntilIdle();
    const auto sends = sent();
    ASSERT_EQ(sends.size(), 1u);
    if (GetParam().frameSent) {
        EXPECT_EQ(pictureOf(sends[0].sampleBuffer), pictureOf(frame));
    } else {
        EXPECT_TRUE(allPixels(pictureOf(sends[0].sampleBuffer), kOpaqueBlack));
        EXPECT_EQ(pictureOf(frame).use_count(), 2);  // dropped: only the frame and this test
    }
}

INSTANTIATE_TEST_SUITE_P(Ages, Freshness,
                         ::testing::Values(FreshnessCase{0, true}, FreshnessCase{249'999'999, true},
                                           FreshnessCase{250'000'000, true},
                                           FreshnessCase{250'000'001, false},
                                           FreshnessCase{400'000'000, false}));

TEST_F(FrameClock, FramesArriving400msApartAlternateWithBlack) {
    device->start();
    time.runUntilIdle();
    const std::uint64_t begin = time.now();
    const auto first = makeFrame(100);
    const auto second = makeFrame(150);
    struct Arrival {
        std::uint64_t at;
        cm::SampleBuffer frame;
    };
    // Off the tick grid, so that ages at ticks are not multiples of the period.
    const Arrival arrivals[] = {{begin + 5 * kMs, first}, {begin + 405 * kMs, second}};
    for (const auto& arrival : arrivals) {
        time.advanceTo(arrival.at);
        device->receive(arrival.frame);
    }
    time.advanceTo(begin + 800 * kMs);

    int framesSeen[2] = {0, 0};
    for (const auto& send : sent()) {
        const std::uint64_t t = send.hostTimeInNanoseconds;
        const Arrival* current = nullptr;
        for (const auto& arrival : arrivals) {
            if (arrival.at <= t) current = &arrival;
        }
        SCOPED_TRACE(t - begin);
        if (current != nullptr && t - current->at <= kFrameFreshnessNS) {
            EXPECT_EQ(pictureOf(send.sampleBuffer), pictureOf(current->frame));
            ++framesSeen[current == &arrivals[0] ? 0 : 1];
        } else {
            EXPECT_TRUE(allPixels(pictureOf(send.sampleBuffer), kOpaqueBlack));
        }
    }
    // Each arrival lies 5 ms past a tick grid point: the 7 ticks after it carry the frame.
    EXPECT_EQ(framesSeen[0], 7);
    EXPECT_EQ(framesSeen[1], 7);
}

TEST_F(FrameClock, ANewerFrameReplacesTheOlderAndStartsItsOwnAge) {
    const auto first = makeFrame(100);
    const auto second = makeFrame(150);
    device->receive(first);
    time.advance(200 * kMs);
    device->receive(second);
    time.advance(200 * kMs);  // first would be 400 ms old, second is 200 ms old
    device->start();
    time.runUntilIdle();
    const auto sends = sent();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(pictureOf(sends[0].sampleBuffer), pictureOf(second));
    EXPECT_EQ(pictureOf(first).use_count(), 2);  // the device let go of the first picture
}

// Frames the device must refuse. Each one arrives 100 ms after a good frame: the good frame must
// stay the one sent, with its age unrefreshed.
struct RejectedCase {
    const char* name;
    cm::SampleBuffer (*make)();
};

class Rejected : public DeviceTest, public ::testing::WithParamInterface<RejectedCase> {};

TEST_P(Rejected, LeavesTheCurrentFrameAndItsAgeAlone) {
    const auto good = makeFrame(90);
    device->receive(good);
    time.advance(100 * kMs);
    const auto bad = GetParam().make();
    device->receive(bad);

    time.advance(150 * kMs);  // good is exactly 250 ms old
    device->start();
    time.runUntilIdle();
    time.advance(kPeriod);  // good is past 250 ms; a refreshed age would be 183 ms
    const auto sends = sent();
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(pictureOf(sends[0].sampleBuffer), pictureOf(good));
    EXPECT_TRUE(allPixels(pictureOf(sends[1].sampleBuffer), kOpaqueBlack));
    if (bad) {
        EXPECT_EQ(pictureOf(bad).use_count(), 2);  // not kept by the device
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, Rejected,
    ::testing::Values(RejectedCase{"NoImageBuffer", [] { return cm::SampleBuffer(); }},
                      RejectedCase{"FullHD", [] { return makeFrame(60, 1920, 1080); }},
                      RejectedCase{"Taller",
                                   [] { return makeFrame(60, kFrameWidth, kFrameHeight + 1); }},
                      RejectedCase{"OtherPixelFormat",
                                   [] {
                                       return wrap(hostos::testing::makePixelBufferWithFormat(
                                           kFrameWidth, kFrameHeight, 0x32767579 /* '2vuy' */));
                                   }}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(FrameClock, StopWithoutATimerStillDropsTheLatestFrame) {
    const auto frame = makeFrame(200);
    device->receive(frame);
    device->stop();
    device->start();
    time.runUntilIdle();
    const auto sends = sent();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_TRUE(allPixels(pictureOf(sends[0].sampleBuffer), kOpaqueBlack));
}

TEST_F(FrameClock, ReceivingTheHeldPictureAgainKeepsItAndRefreshesItsAge) {
    const auto frame = makeFrame(200);
    device->receive(frame);
    time.advance(200 * kMs);
    device->receive(wrap(pictureOf(frame)));  // a new sample buffer around the same picture
    time.advance(200 * kMs);
    device->start();
    time.runUntilIdle();
    const auto sends = sent();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(pictureOf(sends[0].sampleBuffer), pictureOf(frame));
}

TEST_F(FrameClock, TheTimerOwnsTheDeviceUntilStop) {
    std::weak_ptr<CameraDevice> weak = device;
    device->start();
    auto keep = device;
    device.reset();
    output.reset();
    input.reset();
    keep.reset();
    ASSERT_FALSE(weak.expired());  // the running clock holds it
    time.advance(kPeriod);
    EXPECT_EQ(sent().size(), 2u);
    weak.lock()->stop();
    EXPECT_TRUE(weak.expired());
    time.advance(kPeriod);
    EXPECT_EQ(sent().size(), 0u);
}

// Every buffer of this test program has rows padded past 5,120 bytes (set before main, as the
// platform reads the setting once): the black frame must be painted row by row at the buffer's
// stride, with the padding left alone.
const bool paddedRows = ::setenv("HOSTOS_PIXEL_ROW_PADDING", "64", 0) == 0;

TEST_F(FrameClock, TheBlackFrameIsPaintedAtTheBuffersOwnStride) {
    ASSERT_TRUE(paddedRows);
    device->start();
    time.runUntilIdle();
    const auto sends = sent();
    ASSERT_EQ(sends.size(), 1u);
    const auto black = pictureOf(sends[0].sampleBuffer);
    const std::size_t stride = cv::pixelBufferGetBytesPerRow(black);
    ASSERT_GT(stride, kFrameBytesPerRow);
    EXPECT_TRUE(allPixels(black, kOpaqueBlack));
    ASSERT_EQ(cv::pixelBufferLockBaseAddress(black, cv::kPixelBufferLock_ReadOnly), 0);
    const auto* base = static_cast<const std::uint8_t*>(cv::pixelBufferGetBaseAddress(black));
    bool paddingUntouched = true;
    for (std::size_t y = 0; y < kFrameHeight; ++y) {
        for (std::size_t i = kFrameBytesPerRow; i < stride; ++i) {
            paddingUntouched = paddingUntouched && base[y * stride + i] == 0;
        }
    }
    cv::pixelBufferUnlockBaseAddress(black, cv::kPixelBufferLock_ReadOnly);
    EXPECT_TRUE(paddingUntouched);
}

}  // namespace
}  // namespace orvane::test
