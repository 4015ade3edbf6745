// The camera-extension object model before and after it is handed to a host.
#include <gtest/gtest.h>

#include "hostos/cmio_extension.h"

namespace {

using namespace cmio;

// Checks the extension's objects in one process, with a host that only counts the calls reaching
// it. The first test builds a provider, a device and two streams, makes the same calls before and
// after attachHost(), and reads from the counters which ones arrived. The second fills a
// dictionary and reads it back through the typed property classes.
struct RecordingHost final : ExtensionHost {
    int sends = 0, consumes = 0, outputs = 0;
    void sendSampleBuffer(ExtensionStream&, const cm::SampleBuffer&,
                          ExtensionStreamDiscontinuityFlags, std::uint64_t) override {
        ++sends;
    }
    void consumeSampleBufferFromClient(ExtensionStream&, const ExtensionClientRef&,
                                       ExtensionStream::ConsumeCompletion) override {
        ++consumes;
    }
    void notifyScheduledOutputChanged(ExtensionStream&, const ExtensionScheduledOutput&) override {
        ++outputs;
    }
};

// Gives 16 bytes that are zero but for the last, so different small numbers give different
// identifiers.
ns::UUID id(std::uint8_t n) {
    std::array<std::uint8_t, 16> b{};
    b[15] = n;
    return ns::UUID(b);
}

TEST(ObjectModel, StreamsReachTheirHostOnlyOnceAttachedAndPublishedObjectsTakeNoMore) {
    auto provider = ExtensionProvider::create(nullptr, nullptr);
    auto device = ExtensionDevice::create("cam", id(1), "uid", nullptr);
    auto out = ExtensionStream::create("out", id(2), CMIOExtensionStreamDirectionSource,
                                       CMIOExtensionStreamClockTypeHostTime, nullptr);
    auto in = ExtensionStream::create("in", id(3), CMIOExtensionStreamDirectionSink,
                                      CMIOExtensionStreamClockTypeHostTime, nullptr);
    std::optional<ns::Error> error;
    ASSERT_TRUE(device->addStream(out, &error));
    ASSERT_TRUE(device->addStream(in, &error));
    // The second add is refused and fills in the error. Further down nullptr is passed in its
    // place, for callers who want only the result.
    EXPECT_FALSE(device->addStream(out, &error)) << "a stream is added once";
    EXPECT_TRUE(error.has_value());
    ASSERT_TRUE(provider->addDevice(device, nullptr));
    EXPECT_FALSE(provider->addDevice(device, nullptr));

    auto client = std::make_shared<const ExtensionClient>(id(9), std::nullopt, 1);
    auto schedule = ExtensionScheduledOutput::scheduledOutputWithSequenceNumber(1, 2);
    // Before the hand-over nothing goes anywhere (and nothing breaks).
    out->sendSampleBuffer(nullptr, 0, 0);
    // The completion fails the test if it is ever called: without a host, the request must be
    // dropped, not answered.
    in->consumeSampleBufferFromClient(client, [](auto...) { FAIL() << "no host can answer"; });
    in->notifyScheduledOutputChanged(schedule);

    auto host = std::make_shared<RecordingHost>();
    // Attached to the provider only, yet both streams report the host afterwards: it is passed
    // down through the device, which is why the tree is built first.
    provider->attachHost(host);
    EXPECT_EQ(out->host(), host);
    EXPECT_EQ(in->host(), host);
    out->sendSampleBuffer(nullptr, 0, 0);
    in->consumeSampleBufferFromClient(client, [](auto...) {});
    in->notifyScheduledOutputChanged(schedule);
    // Exactly one each, although each call was made twice: what was sent before the host was
    // attached is neither kept nor delivered later.
    EXPECT_EQ(host->sends, 1);
    EXPECT_EQ(host->consumes, 1);
    EXPECT_EQ(host->outputs, 1);

    auto late = ExtensionStream::create("late", id(4), CMIOExtensionStreamDirectionSource,
                                        CMIOExtensionStreamClockTypeHostTime, nullptr);
    // Both levels are closed by attachHost(): the device refuses a new stream and the provider a
    // new device, even though their identifiers are unused.
    EXPECT_FALSE(device->addStream(late, nullptr)) << "a published device takes no more streams";
    EXPECT_FALSE(provider->addDevice(ExtensionDevice::create("more", id(5), std::nullopt, nullptr),
                                     nullptr));
}

TEST(ObjectModel, PropertyStatesReadTheirDictionaries) {
    // One dictionary holds stream and provider keys together; each class below picks out its own
    // and is not disturbed by the others.
    cf::Dictionary d;
    d.entries[CMIOExtensionPropertyStreamActiveFormatIndex] = std::int64_t{2};
    // A time is stored as a nested dictionary, so it has to be converted back with
    // timeMakeFromDictionary() before it can be compared.
    d.entries[CMIOExtensionPropertyStreamFrameDuration] = std::make_shared<const cf::Dictionary>(
        cm::timeCopyAsDictionary(cm::timeMake(1, 30), cf::kAllocatorDefault));
    d.entries[CMIOExtensionPropertyProviderManufacturer] = std::string("Maker");
    auto stream = ExtensionStreamProperties::streamPropertiesWithDictionary(d);
    // Properties may be absent, so presence is asserted before the value is dereferenced.
    ASSERT_TRUE(stream->activeFormatIndex());
    EXPECT_EQ(stream->activeFormatIndex()->intValue(), 2);
    ASSERT_TRUE(stream->frameDuration());
    EXPECT_EQ(
        cm::timeCompare(cm::timeMakeFromDictionary(&*stream->frameDuration()), cm::timeMake(1, 30)),
        0);
    // A key that was not set reads as absent instead of as zero; the last line shows the same for
    // an empty dictionary.
    EXPECT_FALSE(stream->sinkBufferQueueSize());
    EXPECT_EQ(ExtensionProviderProperties::providerPropertiesWithDictionary(d)->manufacturer(),
              "Maker");
    EXPECT_FALSE(ExtensionProviderProperties::providerPropertiesWithDictionary({})->manufacturer());
}

}  // namespace
