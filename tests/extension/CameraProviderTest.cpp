// The provider source: building and publishing the device, and what a client's departure does to
// the sink stream (its properties: PropertiesTest.cpp).
#include "ExtensionFixture.h"

namespace orvane::test {
namespace {

// Runs the real provider source against a host double on virtual time. SetUp takes the device and
// its two streams out of the source and attaches the host, so a test lets clients arrive and
// depart at the source and reads the effect at the streams and in what the host recorded. The
// ProviderBuild suite swaps the factories instead, to make the build itself fail.
class Provider : public ::testing::Test {
  protected:
    void SetUp() override {
        source = CameraProvider::init();
        ASSERT_TRUE(source);
        camera = source->camera();
        input = camera->input();
        output = camera->output();
        source->provider()->attachHost(host);
        // The real check would refuse this test process, and no test here could then have a
        // writer.
        CameraStreamTesting::setTrustCheck(*input,
                                           [](const cmio::ExtensionClient&) { return true; });
    }
    // Runs even when SetUp failed, so camera may be null. The last run of the queue lets tasks
    // already posted finish while the members they may use still exist.
    void TearDown() override {
        if (camera) camera->stop();
        host->dropPendingConsumes();
        time.runUntilIdle();
    }

    // Declared first, so destroyed last: the host, the device and the streams go while virtual
    // time is still there.
    hostos::testing::VirtualTime time;
    std::shared_ptr<hostos::testing::FakeExtensionHost> host =
        std::make_shared<hostos::testing::FakeExtensionHost>();
    std::shared_ptr<CameraProvider> source;
    std::shared_ptr<CameraDevice> camera;
    std::shared_ptr<CameraStream> input;
    std::shared_ptr<CameraStream> output;
};

TEST_F(Provider, PublishesTheCameraOnTheMainQueue) {
    const auto& platform = source->provider();
    EXPECT_EQ(platform->source(), source.get());
    EXPECT_EQ(platform->clientQueue(), dispatch::getMainQueue());
    ASSERT_EQ(platform->devices().size(), 1u);
    EXPECT_EQ(platform->devices()[0], camera->device());
    EXPECT_EQ(camera->device()->streams().size(), 2u);
}

TEST_F(Provider, ConnectsEveryClientWithoutRecordingIt) {
    // No signing identifier at all, and connected twice: connecting asks nothing of a client. The
    // writer is chosen later, by authorisation on the sink stream.
    const auto client = makeClient(std::nullopt);
    std::optional<ns::Error> error;
    EXPECT_TRUE(source->connectClient(client, &error));
    EXPECT_TRUE(source->connectClient(client, &error));
    EXPECT_TRUE(source->connectClient(makeClient(), &error));
    EXPECT_FALSE(error);
    EXPECT_FALSE(input->writer());
}

TEST_F(Provider, TheWritersDepartureStopsTheSinkStreamAndTheOutputTurnsBlack) {
    const auto writer = makeClient();
    ASSERT_TRUE(input->authorizedToStartStreamForClient(writer));
    ASSERT_TRUE(input->startStreamAndReturnError(nullptr));
    ASSERT_TRUE(output->startStreamAndReturnError(nullptr));
    const auto frame = makeFrame(210);
    ASSERT_TRUE(host->completeConsumeOnThread({frame, 1, 0, false, std::nullopt}));
    time.runUntilIdle();
    // Drops the frames sent so far, so that the last one after the tick comes from that tick and
    // the picture is known to be showing before the departure.
    host->takeSends();
    time.advance(kPeriod);
    ASSERT_EQ(pictureOf(host->takeSends().back().sampleBuffer), pictureOf(frame));

    // The host reports the departure with its own record of the client.
    source->disconnectClient(sameClient(writer));
    EXPECT_FALSE(input->writer());
    EXPECT_FALSE(input->running());
    EXPECT_EQ(output->readerCount(), 1u);
    time.advance(kPeriod);
    const auto sends = host->takeSends();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_TRUE(allPixels(pictureOf(sends[0].sampleBuffer), kOpaqueBlack));
    EXPECT_FALSE(input->startStreamAndReturnError(nullptr));

    // The request still outstanding at the departure comes to nothing.
    ASSERT_TRUE(host->completeConsume({makeFrame(99), 2, 0, true, std::nullopt}));
    time.advance(kPeriod);
    // The one report is that of the first frame. The answer just given had the has-more flag,
    // which in a live chain asks again at once, so a count of zero shows that the chain has ended.
    EXPECT_EQ(host->scheduledOutputs().size(), 1u);
    EXPECT_EQ(host->pendingConsumeCount(), 0u);
    EXPECT_TRUE(allPixels(pictureOf(host->takeSends().back().sampleBuffer), kOpaqueBlack));
}

TEST_F(Provider, AnotherClientsDepartureChangesNothing) {
    source->disconnectClient(makeClient());  // no writer yet: nothing to do
    EXPECT_FALSE(input->writer());

    const auto writer = makeClient();
    ASSERT_TRUE(input->authorizedToStartStreamForClient(writer));
    ASSERT_TRUE(input->startStreamAndReturnError(nullptr));
    ASSERT_TRUE(output->startStreamAndReturnError(nullptr));
    const auto frame = makeFrame(210);
    ASSERT_TRUE(host->completeConsume({frame, 1, 0, false, std::nullopt}));
    time.runUntilIdle();
    // Each start that takes effect and each stop raises the generation, so an equal value also
    // rules out a stop followed by a restart.
    const std::uint64_t generation = input->generation();

    source->disconnectClient(makeClient());
    EXPECT_EQ(input->writer(), writer);
    EXPECT_TRUE(input->running());
    EXPECT_EQ(input->generation(), generation);
    EXPECT_EQ(output->readerCount(), 1u);
    host->takeSends();
    time.advance(kPeriod);
    EXPECT_EQ(pictureOf(host->takeSends().back().sampleBuffer), pictureOf(frame));
    EXPECT_EQ(host->pendingConsumeCount(), 1u);  // the loop went on
}

// Every way the build can fail yields none and releases what was made.
struct FailureCase {
    const char* name;
    bool provider;         // the platform provider exists
    bool device;           // the device can be built
    bool providerStarted;  // the platform provider was already handed to a host: it takes no device
};

class ProviderBuild : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ProviderBuild, FailsWithNoneAndReleasesEverything) {
    hostos::testing::VirtualTime time;
    const FailureCase& c = GetParam();
    // Weak, so the test keeps nothing alive. An unset weak pointer also counts as expired, so the
    // check says something only about an object that its factory really made.
    std::weak_ptr<CameraDevice> builtDevice;
    std::weak_ptr<cmio::ExtensionProvider> builtProvider;
    const auto source = CameraProviderTesting::initWith(
        [&](cmio::ExtensionProviderSource* s, dispatch::Queue queue) {
            if (!c.provider) return std::shared_ptr<cmio::ExtensionProvider>();
            auto provider = cmio::ExtensionProvider::create(s, std::move(queue));
            if (c.providerStarted) {
                provider->attachHost(std::make_shared<hostos::testing::FakeExtensionHost>());
            }
            builtProvider = provider;
            return provider;
        },
        [&] {
            if (!c.device) return std::shared_ptr<CameraDevice>();
            auto device = CameraDevice::init();
            builtDevice = device;
            return device;
        });
    EXPECT_FALSE(source);
    EXPECT_TRUE(builtDevice.expired());
    EXPECT_TRUE(builtProvider.expired());
}

// ProviderRefusesTheDevice is the case where both objects can be made and the build still fails,
// so there both weak pointers matter.
INSTANTIATE_TEST_SUITE_P(Failures, ProviderBuild,
                         ::testing::Values(FailureCase{"NoDevice", true, false, false},
                                           FailureCase{"ProviderRefusesTheDevice", true, true,
                                                       true},
                                           FailureCase{"NoPlatformProvider", false, true, false}),
                         [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
}  // namespace orvane::test
