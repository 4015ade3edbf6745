// The camera device: the black frame, the platform device and its streams, and the frame clock.
#include "extension/CameraDevice.h"

#include <cstddef>
#include <new>
#include <optional>
#include <string>

#include "common/Geometry.h"
#include "common/Identifiers.h"
#include "extension/CameraStream.h"
#include "extension/HostClock.h"

namespace orvane {

namespace {

// Opaque black, B = G = R = 0 and A = 255, row by row at the buffer's own stride; padding bytes
// beyond a row's pixels are left alone.
void paintBlack(const cv::PixelBuffer& buffer) {
    cv::pixelBufferLockBaseAddress(buffer, 0);
    auto* base = static_cast<std::uint8_t*>(cv::pixelBufferGetBaseAddress(buffer));
    const std::size_t bytesPerRow = cv::pixelBufferGetBytesPerRow(buffer);
    if (base != nullptr) {
        for (std::size_t y = 0; y < kFrameHeight; ++y) {
            std::uint8_t* row = base + y * bytesPerRow;
            for (std::size_t x = 0; x < kFrameWidth; ++x) {
                row[4 * x] = 0;
                row[4 * x + 1] = 0;
                row[4 * x + 2] = 0;
                row[4 * x + 3] = 255;
            }
        }
    }
    cv::pixelBufferUnlockBaseAddress(buffer, 0);
}

}  // namespace

std::shared_ptr<CameraDevice> CameraDevice::init() {
    std::shared_ptr<CameraDevice> self(new (std::nothrow) CameraDevice());
    if (!self) return nullptr;

    // Returning none from here on releases the partly built device; its destructor releases
    // whatever exists by then.
    cf::Dictionary attributes;
    attributes.entries.emplace(std::string(cv::kPixelBufferIOSurfacePropertiesKey),
                               std::make_shared<const cf::Dictionary>());
    if (cv::pixelBufferCreate(cf::kAllocatorDefault, kFrameWidth, kFrameHeight, kPixelFormatBGRA,
                              &attributes, &self->black_) != cv::kReturnSuccess ||
        !self->black_) {
        return nullptr;
    }
    paintBlack(self->black_);

    if (cm::videoFormatDescriptionCreateForImageBuffer(cf::kAllocatorDefault, self->black_,
                                                       &self->format_) != cm::kNoErr ||
        !self->format_) {
        return nullptr;
    }

    const std::optional<ns::UUID> deviceID = ns::UUID::fromString(kDeviceUUID);
    if (!deviceID) return nullptr;
    self->device_ = cmio::ExtensionDevice::create("Orvane Camera", *deviceID,
                                                  std::string(CameraIdentifier), self.get());

    self->output_ = CameraStream::initWithOwner(self, false, self->format_);
    self->input_ = CameraStream::initWithOwner(self, true, self->format_);

    // The platform's error object, if any, is dropped with `error`.
    std::optional<ns::Error> error;
    const auto add = [&](const std::shared_ptr<CameraStream>& stream) {
        return self->device_ && stream && stream->stream() &&
               self->device_->addStream(stream->stream(), &error);
    };
    if (!add(self->output_) || !add(self->input_)) return nullptr;
    return self;
}

CameraDevice::~CameraDevice() {
    stop();
    black_.reset();
    format_.reset();
    input_.reset();
    output_.reset();
    device_.reset();
    timer_.reset();
}

cmio::PropertySet CameraDevice::availableProperties() {
    mainThread_.assertOnMainThread();
    return {cmio::CMIOExtensionPropertyDeviceModel, cmio::CMIOExtensionPropertyDeviceTransportType};
}

std::shared_ptr<cmio::ExtensionDeviceProperties> CameraDevice::devicePropertiesForProperties(
    const cmio::PropertySet&, cmio::ErrorLocation) {
    mainThread_.assertOnMainThread();
    auto properties = cmio::ExtensionDeviceProperties::devicePropertiesWithDictionary({});
    properties->setModel("Orvane Camera");
    properties->setTransportType(ns::Number::numberWithUnsignedInt(kTransportTypeVirtual));
    return properties;
}

bool CameraDevice::setDeviceProperties(const cmio::ExtensionDeviceProperties&,
                                       cmio::ErrorLocation) {
    mainThread_.assertOnMainThread();
    return true;
}

void CameraDevice::receive(const cm::SampleBuffer& sampleBuffer) {
    mainThread_.assertOnMainThread();
    cv::ImageBuffer image = cm::sampleBufferGetImageBuffer(sampleBuffer);
    if (!image || cv::pixelBufferGetWidth(image) != kFrameWidth ||
        cv::pixelBufferGetHeight(image) != kFrameHeight ||
        cv::pixelBufferGetPixelFormatType(image) != kPixelFormatBGRA) {
        return;
    }
    // The caller's sample buffer holds the picture, so clearing first never frees what is kept
    // next, even when it is the same buffer.
    clear();
    latest_ = std::move(image);
    receivedAt_ = nowNS();
}

void CameraDevice::clear() {
    mainThread_.assertOnMainThread();
    latest_.reset();
    receivedAt_ = 0;
}

void CameraDevice::start() {
    mainThread_.assertOnMainThread();
    if (timer_) return;
    timer_ = dispatch::sourceCreate(dispatch::SOURCE_TYPE_TIMER, 0, 0, dispatch::getMainQueue());
    if (!timer_) return;
    dispatch::sourceSetTimer(timer_, dispatch::time(dispatch::TIME_NOW, 0), kFramePeriodNS,
                             kFrameClockLeewayNS);
    dispatch::sourceSetEventHandler(timer_, [self = shared_from_this()] { self->tick(); });
    dispatch::resume(timer_);
}

void CameraDevice::stop() {
    mainThread_.assertOnMainThread();
    if (timer_) {
        // Cancelling releases the handler and with it the handler's reference to this device; the
        // caller still holds one (the streams call through a locked back-reference).
        dispatch::sourceCancel(timer_);
        timer_.reset();
    }
    clear();
}

void CameraDevice::tick() {
    mainThread_.assertOnMainThread();
    // One reading serves both the freshness test and the host time of the send.
    const std::uint64_t now = nowNS();
    if (latest_ && now - receivedAt_ > kFrameFreshnessNS) clear();

    const cm::SampleTimingInfo timing{
        cm::timeMake(kFrameDurationValue, kFrameDurationTimescale),
        cm::clockGetTime(cm::clockGetHostTimeClock()),
        cm::kTimeInvalid,
    };
    const cv::PixelBuffer& picture = latest_ ? latest_ : black_;
    cm::SampleBuffer sample;
    if (cm::sampleBufferCreateReadyWithImageBuffer(cf::kAllocatorDefault, picture, format_, &timing,
                                                   &sample) != cm::kNoErr ||
        !sample) {
        return;
    }
    const std::shared_ptr<CameraStream> out = output();
    if (const auto platformStream = out ? out->stream() : nullptr) {
        platformStream->sendSampleBuffer(sample, cmio::CMIOExtensionStreamDiscontinuityFlagNone,
                                         now);
    }
}

}  // namespace orvane
