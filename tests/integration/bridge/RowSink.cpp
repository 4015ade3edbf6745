// bridge_row_sink: a camera extension for feedbridge's tests that shows what a writer's pictures
// hold row by row. It publishes one device whose unique identifier is its one argument, with one
// sink stream, lets every writer start it, takes each enqueued buffer at once and prints one line
// per buffer:
//   frame width=W height=H stride=S digest=D
// where D is the 64-bit FNV-1a digest of each row's first W x 4 bytes, read at the buffer's own
// stride, rows in order. It prints "ready" once published.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "hostos/cf.h"
#include "hostos/cmio_extension.h"
#include "hostos/dispatch.h"
#include "hostos/media.h"

namespace {

// Flushes after each line because stdout is block-buffered when it is a pipe, so a reader waiting
// for a line would otherwise not see it until the buffer filled or the process ended.
void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// A null image is caught before the lock is tried, and a failed lock returns before the unlock, so
// the lock and unlock below stay paired.
std::string describe(const cv::PixelBuffer& image) {
    if (!image || cv::pixelBufferLockBaseAddress(image, cv::kPixelBufferLock_ReadOnly) != 0) {
        return "frame unreadable";
    }
    const auto* base = static_cast<const std::uint8_t*>(cv::pixelBufferGetBaseAddress(image));
    const std::size_t width = cv::pixelBufferGetWidth(image);
    const std::size_t height = cv::pixelBufferGetHeight(image);
    const std::size_t stride = cv::pixelBufferGetBytesPerRow(image);
    // The hash relies on unsigned arithmetic wrapping modulo 2^64. An image with no rows reports
    // this starting value as its digest.
    std::uint64_t digest = 14695981039346656037ULL;
    for (std::size_t row = 0; row < height; ++row) {
        // Skips the padding at the end of each row, so equal pictures digest alike whatever their
        // stride. With a width of 1280 and a stride of 5184, row 1 starts at byte 5184 and bytes
        // 5120 to 5183 are never hashed. The inner loop counts four bytes per pixel, which fits
        // the 32BGRA format that main declares.
        const std::uint8_t* p = base + row * stride;
        for (std::size_t i = 0; i < width * 4; ++i) digest = (digest ^ p[i]) * 1099511628211ULL;
    }
    cv::pixelBufferUnlockBaseAddress(image, cv::kPixelBufferLock_ReadOnly);
    return "frame width=" + std::to_string(width) + " height=" + std::to_string(height) +
           " stride=" + std::to_string(stride) + " digest=" + std::to_string(digest);
}

// Ids are fixed across runs and differ only in the byte at index 5: 1 for the device, 2 for the
// stream.
ns::UUID uuid(std::uint8_t kind) {
    std::array<std::uint8_t, 16> b{0x62, 0x72, 0x73, 0x6b, 0, kind, 0x40, 0,
                                   0x80, 0,    0,    0,    0, 0,    0,    1};
    return ns::UUID(b);
}

// Must be owned by a shared_ptr before it is started, since consume() calls shared_from_this();
// Device creates it with make_shared.
class SinkStream final : public cmio::ExtensionStreamSource,
                         public std::enable_shared_from_this<SinkStream> {
  public:
    explicit SinkStream(cm::FormatDescription format) {
        // Filled before the stream is created with this object as its source, so formats() already
        // has its entry if it is asked during creation. Both durations are 1/30 s.
        formats_.push_back(cmio::ExtensionStreamFormat::streamFormatWithFormatDescription(
            std::move(format), cm::timeMake(1, 30), cm::timeMake(1, 30), std::nullopt));
        stream_ = cmio::ExtensionStream::create("Row Sink", uuid(2),
                                                cmio::CMIOExtensionStreamDirectionSink,
                                                cmio::CMIOExtensionStreamClockTypeHostTime, this);
    }
    const cmio::ExtensionStreamRef& stream() const { return stream_; }

    std::vector<cmio::ExtensionStreamFormatRef> formats() override { return formats_; }
    cmio::PropertySet availableProperties() override { return {}; }
    std::shared_ptr<cmio::ExtensionStreamProperties> streamPropertiesForProperties(
        const cmio::PropertySet&, cmio::ErrorLocation) override {
        return cmio::ExtensionStreamProperties::streamPropertiesWithDictionary({});
    }
    bool setStreamProperties(const cmio::ExtensionStreamProperties&, cmio::ErrorLocation) override {
        return true;
    }
    bool authorizedToStartStreamForClient(const cmio::ExtensionClientRef& client) override {
        // Start requests carry no client, so the one authorized last is remembered here for
        // consume() to read from.
        writer_ = client;
        return true;
    }
    bool startStreamAndReturnError(cmio::ErrorLocation) override {
        // A start needs an authorization before it, and again after each stop, because stopping
        // clears the writer.
        if (!writer_) return false;
        ++generation_;
        consume(generation_);
        return true;
    }
    bool stopStreamAndReturnError(cmio::ErrorLocation) override {
        // Makes callbacks and delayed calls still in flight stale. If start made the generation 1,
        // this makes it 2, and a buffer arriving for 1 is dropped without a line.
        ++generation_;
        writer_.reset();
        return true;
    }

  private:
    // Main queue only. A stop or a new start ends the loop of the previous generation.
    void consume(std::uint64_t generation) {
        if (generation != generation_ || !writer_) return;
        auto self = shared_from_this();
        // Each call asks for one delivery; the loop goes on only because the handler schedules
        // consume() again. The captured self keeps this object alive until the handler has run.
        stream_->consumeSampleBufferFromClient(
            writer_, [self, generation](cm::SampleBuffer buffer, std::uint64_t, std::uint32_t, bool,
                                        std::optional<ns::Error> error) {
                // Moves to the main queue before touching generation_ or writer_, which have no
                // lock.
                dispatch::async(dispatch::getMainQueue(), [self, generation, buffer, error] {
                    if (generation != self->generation_) return;
                    if (buffer && !error) say(describe(cm::sampleBufferGetImageBuffer(buffer)));
                    // In nanoseconds: after an error it waits about one frame at 30 per second, so
                    // a lasting error does not spin the queue. Otherwise it asks again at once,
                    // also when the buffer was empty and nothing was printed.
                    const std::int64_t delay = error ? 33'333'333 : 0;
                    dispatch::after(dispatch::time(dispatch::TIME_NOW, delay),
                                    dispatch::getMainQueue(),
                                    [self, generation] { self->consume(generation); });
                });
            });
    }

    cmio::ExtensionStreamRef stream_;
    std::vector<cmio::ExtensionStreamFormatRef> formats_;
    cmio::ExtensionClientRef writer_;
    std::uint64_t generation_ = 0;
};

class Device final : public cmio::ExtensionDeviceSource {
  public:
    Device(const std::string& uid, cm::FormatDescription format)
        : sink_(std::make_shared<SinkStream>(std::move(format))) {
        device_ = cmio::ExtensionDevice::create("Row Sink Device", uuid(1), uid, this);
        device_->addStream(sink_->stream(), nullptr);
    }
    const cmio::ExtensionDeviceRef& device() const { return device_; }
    cmio::PropertySet availableProperties() override { return {}; }
    std::shared_ptr<cmio::ExtensionDeviceProperties> devicePropertiesForProperties(
        const cmio::PropertySet&, cmio::ErrorLocation) override {
        return cmio::ExtensionDeviceProperties::devicePropertiesWithDictionary({});
    }
    bool setDeviceProperties(const cmio::ExtensionDeviceProperties&, cmio::ErrorLocation) override {
        return true;
    }

  private:
    // Declared before device_ so that the stream exists when the constructor body adds it to the
    // device.
    std::shared_ptr<SinkStream> sink_;
    cmio::ExtensionDeviceRef device_;
};

class Provider final : public cmio::ExtensionProviderSource {
  public:
    explicit Provider(const std::string& uid, cm::FormatDescription format)
        : device_(uid, std::move(format)) {
        provider_ = cmio::ExtensionProvider::create(this, dispatch::getMainQueue());
        provider_->addDevice(device_.device(), nullptr);
    }
    const cmio::ExtensionProviderRef& provider() const { return provider_; }
    bool connectClient(const cmio::ExtensionClientRef&, cmio::ErrorLocation) override {
        return true;
    }
    void disconnectClient(const cmio::ExtensionClientRef&) override {}
    cmio::PropertySet availableProperties() override { return {}; }
    std::shared_ptr<cmio::ExtensionProviderProperties> providerPropertiesForProperties(
        const cmio::PropertySet&, cmio::ErrorLocation) override {
        return cmio::ExtensionProviderProperties::providerPropertiesWithDictionary({});
    }
    bool setProviderProperties(const cmio::ExtensionProviderProperties&,
                               cmio::ErrorLocation) override {
        return true;
    }

  private:
    // Declared before provider_, so the device is complete when it is added and is destroyed after
    // the provider reference.
    Device device_;
    cmio::ExtensionProviderRef provider_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 64;
    cf::Dictionary attributes;
    attributes.entries[std::string(cv::kPixelBufferIOSurfacePropertiesKey)] =
        std::make_shared<const cf::Dictionary>();
    // This buffer is never shown; it only supplies the 1280x720 format description that the stream
    // advertises.
    cv::PixelBuffer sample;
    cm::FormatDescription format;
    if (cv::pixelBufferCreate(cf::kAllocatorDefault, 1280, 720, cv::kPixelFormatType_32BGRA,
                              &attributes, &sample) != 0 ||
        cm::videoFormatDescriptionCreateForImageBuffer(cf::kAllocatorDefault, sample, &format) !=
            0) {
        return 1;
    }
    static Provider provider(argv[1], format);
    cmio::ExtensionProvider::startServiceWithProvider(provider.provider());
    // Without a host the process exits with 1 before printing "ready", so a waiting test sees the
    // failure instead of a device that is not there.
    if (provider.provider()->devices().front()->streams().front()->host() == nullptr) return 1;
    say("ready");
    // Runs the main queue, where the provider's calls and the consume loop are dispatched; without
    // it no buffer would be taken.
    cf::runLoopRun();
    return 0;
}
