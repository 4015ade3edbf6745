// Shared fixture of the extension tests: virtual time, a camera device wired to the host double,
// clients, test frames and the seams that let a test trust a writer.
#pragma once

#include <gtest/gtest.h>
#include <hostos/cmio_extension.h>
#include <hostos/media.h>
#include <hostos/testing/FakeExtensionHost.h>
#include <hostos/testing/VirtualTime.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/Geometry.h"
#include "common/Identifiers.h"
#include "extension/CameraDevice.h"
#include "extension/CameraProvider.h"
#include "extension/CameraStream.h"

namespace orvane {

// The one way in which tests reach the trust check of a stream.
struct CameraStreamTesting {
    static void setTrustCheck(CameraStream& stream, CameraStream::TrustCheck check) {
        stream.trustCheck_ = std::move(check);
    }
};

// The one way in which tests replace the factories of the provider source.
struct CameraProviderTesting {
    using ProviderFactory = CameraProvider::ProviderFactory;
    using DeviceFactory = CameraProvider::DeviceFactory;
    static std::shared_ptr<CameraProvider> initWith(const ProviderFactory& makeProvider,
                                                    const DeviceFactory& makeDevice) {
        return CameraProvider::initWith(makeProvider, makeDevice);
    }
};

namespace test {

inline constexpr std::uint64_t kPeriod = kFramePeriodNS;
inline constexpr std::uint64_t kMs = 1'000'000;

inline cmio::ExtensionClientRef makeClient(
    std::optional<std::string> signingID = std::string(kBridgeSigningIdentifier)) {
    return std::make_shared<const cmio::ExtensionClient>(ns::UUID::make(), std::move(signingID),
                                                         static_cast<std::int32_t>(::getpid()));
}

// The same client (same clientID) in a new record, as the host makes on a repeated request.
inline cmio::ExtensionClientRef sameClient(const cmio::ExtensionClientRef& client) {
    return std::make_shared<const cmio::ExtensionClient>(client->clientID(), client->signingID(),
                                                         client->pid());
}

struct Bgra {
    std::uint8_t b, g, r, a;
};

// Reads every pixel of the picture, row by row at its own stride; true when all equal `want`.
inline bool allPixels(const cv::PixelBuffer& picture, Bgra want) {
    if (cv::pixelBufferLockBaseAddress(picture, cv::kPixelBufferLock_ReadOnly) != 0) return false;
    const auto* base = static_cast<const std::uint8_t*>(cv::pixelBufferGetBaseAddress(picture));
    const std::size_t stride = cv::pixelBufferGetBytesPerRow(picture);
    bool same = base != nullptr;
    for (std::size_t y = 0; same && y < cv::pixelBufferGetHeight(picture); ++y) {
        const std::uint8_t* row = base + y * stride;
        for (std::size_t x = 0; same && x < cv::pixelBufferGetWidth(picture); ++x) {
            same = row[4 * x] == want.b && row[4 * x + 1] == want.g && row[4 * x + 2] == want.r &&
                   row[4 * x + 3] == want.a;
        }
    }
    cv::pixelBufferUnlockBaseAddress(picture, cv::kPixelBufferLock_ReadOnly);
    return same;
}

inline constexpr Bgra kOpaqueBlack{0, 0, 0, 255};

// A ready sample buffer around `picture`, stamped with the host clock.
inline cm::SampleBuffer wrap(const cv::PixelBuffer& picture) {
    cm::FormatDescription format;
    if (cm::videoFormatDescriptionCreateForImageBuffer(cf::kAllocatorDefault, picture, &format) !=
        0) {
        return nullptr;
    }
    const cm::SampleTimingInfo timing{
        cm::timeMake(1, 30), cm::clockGetTime(cm::clockGetHostTimeClock()), cm::kTimeInvalid};
    cm::SampleBuffer sample;
    if (cm::sampleBufferCreateReadyWithImageBuffer(cf::kAllocatorDefault, picture, format, &timing,
                                                   &sample) != 0) {
        return nullptr;
    }
    return sample;
}

// A BGRA frame of one colour in a ready sample buffer.
inline cm::SampleBuffer makeFrame(std::uint8_t shade, std::size_t width = kFrameWidth,
                                  std::size_t height = kFrameHeight) {
    cv::PixelBuffer picture;
    if (cv::pixelBufferCreate(cf::kAllocatorDefault, width, height, cv::kPixelFormatType_32BGRA,
                              nullptr, &picture) != 0) {
        return nullptr;
    }
    cv::pixelBufferLockBaseAddress(picture, 0);
    auto* base = static_cast<std::uint8_t*>(cv::pixelBufferGetBaseAddress(picture));
    for (std::size_t y = 0; y < height; ++y) {
        std::uint8_t* row = base + y * cv::pixelBufferGetBytesPerRow(picture);
        for (std::size_t x = 0; x < width; ++x) {
            row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = shade;
            row[4 * x + 3] = 255;
        }
    }
    cv::pixelBufferUnlockBaseAddress(picture, 0);
    return wrap(picture);
}

inline cv::PixelBuffer pictureOf(const cm::SampleBuffer& sample) {
    return cm::sampleBufferGetImageBuffer(sample);
}

// A camera device on virtual time whose two streams report to a host double. The trust check of
// the sink stream says yes to every client unless a test says otherwise.
class DeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        device = CameraDevice::init();
        ASSERT_TRUE(device);
        output = device->output();
        input = device->input();
        output->stream()->attachHost(host);
        input->stream()->attachHost(host);
        CameraStreamTesting::setTrustCheck(*input, [this](const cmio::ExtensionClient&) {
            ++trustQueries;
            return trustAnswer;
        });
    }

    void TearDown() override {
        // Break the cycles a test may leave: the running timer owns the device, and held consume
        // requests own their stream, which owns its platform stream, which owns the host.
        if (device) device->stop();
        host->dropPendingConsumes();
        time.runUntilIdle();
    }

    // The pictures sent into the output stream since the last call, oldest first.
    std::vector<hostos::testing::FakeExtensionHost::Send> sent() { return host->takeSends(); }

    // Authorises `client` as the writer and starts the sink stream.
    void startWriter(const cmio::ExtensionClientRef& client) {
        ASSERT_TRUE(input->authorizedToStartStreamForClient(client));
        ASSERT_TRUE(input->startStreamAndReturnError(nullptr));
    }

    hostos::testing::VirtualTime time;
    std::shared_ptr<hostos::testing::FakeExtensionHost> host =
        std::make_shared<hostos::testing::FakeExtensionHost>();
    std::shared_ptr<CameraDevice> device;
    std::shared_ptr<CameraStream> output;
    std::shared_ptr<CameraStream> input;
    bool trustAnswer = true;
    int trustQueries = 0;
};

}  // namespace test
}  // namespace orvane
