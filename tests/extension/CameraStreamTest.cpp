// The two streams: formats and properties, the output stream's reader counting, the sink stream's
// writer, start, stop and generations, and its consumption loop, on virtual time.
#include <atomic>

#include "ExtensionFixture.h"
#include "extension/WriterTrust.h"

namespace orvane::test {
namespace {

using Answer = hostos::testing::FakeExtensionHost::ConsumeAnswer;

// ---- Formats and properties ----------------------------------------------------------------

class StreamProperties : public DeviceTest, public ::testing::WithParamInterface<bool> {
  protected:
    // The parameter picks the stream, true for the sink and false for the output, so each test
    // below holds for both.
    CameraStream& stream() { return GetParam() ? *input : *output; }
};

TEST_P(StreamProperties, OneFixedFormatAt30FramesPerSecond) {
    const auto formats = stream().formats();
    ASSERT_EQ(formats.size(), 1u);
    const auto& format = formats[0];
    EXPECT_EQ(cm::timeCompare(format->maxFrameDuration(), cm::timeMake(1, 30)), 0);
    // Equal longest and shortest durations, with no list of valid ones, leave 1/30 s as the only
    // choice.
    EXPECT_EQ(cm::timeCompare(format->minFrameDuration(), cm::timeMake(1, 30)), 0);
    EXPECT_FALSE(format->validFrameDurations());
    const auto dimensions = cm::videoFormatDescriptionGetDimensions(format->formatDescription());
    EXPECT_EQ(dimensions.width, 1280);
    EXPECT_EQ(dimensions.height, 720);
    EXPECT_EQ(cm::formatDescriptionGetMediaSubType(format->formatDescription()), kPixelFormatBGRA);
}

// One write and its expected answer. An empty optional leaves that property out of the write
// altogether, which differs from writing an invalid value.
struct WriteCase {
    const char* name;
    std::optional<std::int64_t> index;
    std::optional<cm::Time> duration;
    bool sinkProperties;
    bool accepted;
};

TEST_P(StreamProperties, WritesAcceptOnlyTheOneFormatAndDurationAndStoreNothing) {
    const WriteCase cases[] = {
        {"index 0, 1/30", 0, cm::timeMake(1, 30), false, true},
        {"index 1, 1/30", 1, cm::timeMake(1, 30), false, false},
        {"index 1 alone", 1, std::nullopt, false, false},
        {"index -1", -1, std::nullopt, false, false},
        {"index 2^32 (reads as 0)", std::int64_t{1} << 32, std::nullopt, false, true},
        {"1/15", std::nullopt, cm::timeMake(1, 15), false, false},
        {"2/60", std::nullopt, cm::timeMake(2, 60), false, true},
        {"invalid duration", std::nullopt, cm::kTimeInvalid, false, false},
        {"nothing", std::nullopt, std::nullopt, false, true},
        {"sink properties only", std::nullopt, std::nullopt, true, true},
    };
    // All cases write to the same stream, so a value stored by one would also show up in the reads
    // of the later ones.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto written = cmio::ExtensionStreamProperties::streamPropertiesWithDictionary({});
        // The number is written with 64 bits but read with 32. The low 32 bits of 2^32 are all
        // zero, so that index reads as 0 and passes, while 1 and -1 keep their value and are
        // refused.
        if (c.index) written->setActiveFormatIndex(ns::Number::numberWithInteger(*c.index));
        // Durations are compared by value, not by their terms: 2/60 equals 1/30 and passes, 1/15
        // does not.
        if (c.duration) {
            written->setFrameDuration(cm::timeCopyAsDictionary(*c.duration, cf::kAllocatorDefault));
        }
        if (c.sinkProperties) {
            written->setSinkBufferQueueSize(ns::Number::numberWithInt(8));
            written->setSinkBuffersRequiredForStartup(ns::Number::numberWithInt(3));
        }
        std::optional<ns::Error> error;
        EXPECT_EQ(stream().setStreamProperties(*written, &error), c.accepted);
        // A refusal shows only in the return value; the error stays empty even then.
        EXPECT_FALSE(error);
        const auto after = stream().streamPropertiesForProperties({}, nullptr);
        EXPECT_EQ(after->activeFormatIndex()->intValue(), 0);
        EXPECT_EQ(cm::timeCompare(cm::timeMakeFromDictionary(&*after->frameDuration()),
                                  cm::timeMake(1, 30)),
                  0);
        // The queue size reads 1 even after the case that wrote 8: sink settings are accepted, on
        // either stream, and dropped.
        if (GetParam()) {
            EXPECT_EQ(after->sinkBufferQueueSize()->intValue(), 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamProperties, ::testing::Values(false, true),
                         [](const auto& tp) { return tp.param ? "Sink" : "Output"; });

// ---- Output stream -------------------------------------------------------------------------

using OutputStream = DeviceTest;

TEST_F(OutputStream, ReadersShareOneFrameClock) {
    EXPECT_TRUE(output->startStreamAndReturnError(nullptr));
    EXPECT_TRUE(output->startStreamAndReturnError(nullptr));
    EXPECT_EQ(output->readerCount(), 2u);
    // A starting clock sends its first frame at once and the next after one period, which makes
    // two. A clock for each reader would have sent four.
    time.runUntilIdle();
    time.advance(kPeriod);
    EXPECT_EQ(sent().size(), 2u);  // one clock, not two

    EXPECT_TRUE(output->stopStreamAndReturnError(nullptr));
    EXPECT_TRUE(output->running());
    time.advance(kPeriod);
    EXPECT_EQ(sent().size(), 1u);

    EXPECT_TRUE(output->stopStreamAndReturnError(nullptr));
    EXPECT_FALSE(output->running());
    EXPECT_TRUE(output->stopStreamAndReturnError(nullptr));  // below zero: nothing happens
    EXPECT_EQ(output->readerCount(), 0u);
    // Five periods without a frame show that the clock went with the last reader, not just that
    // one tick was missed.
    time.advance(5 * kPeriod);
    EXPECT_EQ(sent().size(), 0u);

    EXPECT_TRUE(output->startStreamAndReturnError(nullptr));
    EXPECT_EQ(output->readerCount(), 1u);  // the extra stop did not leave a debt
    time.runUntilIdle();
    EXPECT_EQ(sent().size(), 1u);
    // Starts and stops of the output stream are counted as readers and leave the generation alone.
    EXPECT_EQ(output->generation(), 0u);
}

TEST_F(OutputStream, TheLastReadersStopDropsTheLatestFrame) {
    output->startStreamAndReturnError(nullptr);
    time.runUntilIdle();
    // Arrives after the first black frame has gone out, so it could only show in the send that
    // follows the restart.
    device->receive(makeFrame(200));
    output->stopStreamAndReturnError(nullptr);
    output->startStreamAndReturnError(nullptr);
    time.runUntilIdle();
    const auto sends = sent();
    ASSERT_EQ(sends.size(), 2u);
    // The first send is from the first start. The second would have shade 200 if the frame had
    // outlived the stop.
    EXPECT_TRUE(allPixels(pictureOf(sends[1].sampleBuffer), kOpaqueBlack));
}

TEST_F(OutputStream, AuthorisesEveryClientAndRecordsNone) {
    // Any client that was put to the check would now be refused, so the passes below, with no
    // query counted, show that the output stream never asks.
    trustAnswer = false;
    EXPECT_TRUE(output->authorizedToStartStreamForClient(makeClient(std::nullopt)));
    EXPECT_TRUE(output->authorizedToStartStreamForClient(makeClient()));
    EXPECT_FALSE(output->writer());
    EXPECT_EQ(trustQueries, 0);
}

// ---- Sink stream: writer, start and stop -----------------------------------------------------

using SinkStream = DeviceTest;

TEST_F(SinkStream, StartWithoutAWriterIsRefused) {
    EXPECT_FALSE(input->startStreamAndReturnError(nullptr));
    EXPECT_FALSE(input->running());
    // A refused start leaves no trace: no new generation and no request to the host.
    EXPECT_EQ(input->generation(), 0u);
    EXPECT_EQ(host->pendingConsumeCount(), 0u);
}

TEST_F(SinkStream, TheUntrustedAreRefusedAndRecordNothing) {
    // The real trust check: this test process is not a signed bridge.
    CameraStreamTesting::setTrustCheck(*input, trustedWriter);
    // This client carries the bridge's signing identifier, and still the real check says no: the
    // identifier a client record states is not enough.
    EXPECT_FALSE(input->authorizedToStartStreamForClient(makeClient()));
    EXPECT_FALSE(input->writer());
    EXPECT_FALSE(input->startStreamAndReturnError(nullptr));
}

TEST_F(SinkStream, OneWriterAtATimeVerifiedAgainOnEveryRequest) {
    const auto writer = makeClient();
    EXPECT_TRUE(input->authorizedToStartStreamForClient(writer));
    EXPECT_EQ(input->writer(), writer);
    EXPECT_EQ(trustQueries, 1);

    // Another client is refused without a query, even a trusted one.
    EXPECT_FALSE(input->authorizedToStartStreamForClient(makeClient()));
    EXPECT_EQ(trustQueries, 1);
    EXPECT_EQ(input->writer(), writer);

    // The writer again, in a new record: verified again; a pass replaces the record...
    const auto renewed = sameClient(writer);
    EXPECT_TRUE(input->authorizedToStartStreamForClient(renewed));
    EXPECT_EQ(trustQueries, 2);
    // Both records name the same client, so only comparing the pointers shows that the new one was
    // stored.
    EXPECT_EQ(input->writer(), renewed);

    // ...and a failure keeps the earlier one.
    trustAnswer = false;
    EXPECT_FALSE(input->authorizedToStartStreamForClient(sameClient(writer)));
    EXPECT_EQ(trustQueries, 3);
    // A failed check refuses this request only; the writer does not lose its place by it.
    EXPECT_EQ(input->writer(), renewed);
}

TEST_F(SinkStream, AStartIssuesOneRequestAndASecondStartNone) {
    const auto writer = makeClient();
    startWriter(writer);
    EXPECT_TRUE(input->running());
    EXPECT_EQ(input->generation(), 1u);
    ASSERT_EQ(host->pendingConsumeCount(), 1u);  // before any task ran
    EXPECT_EQ(host->pendingConsumeClient(), writer);

    // A start while running succeeds but changes nothing. A second request here would set up a
    // second chain beside the first.
    EXPECT_TRUE(input->startStreamAndReturnError(nullptr));
    EXPECT_EQ(input->generation(), 1u);
    time.runUntilIdle();
    time.advance(10 * kPeriod);
    // The loop asks again only after an answer, so time alone adds no request.
    EXPECT_EQ(host->pendingConsumeCount(), 1u);
    // Readers are counted on the output stream only; the sink stream has its writer instead.
    EXPECT_EQ(input->readerCount(), 0u);
}

TEST_F(SinkStream, StopForgetsTheWriterAndTheLatestFrameEvenWhenNeverStarted) {
    ASSERT_TRUE(input->authorizedToStartStreamForClient(makeClient()));
    // Handed to the device directly, since the sink stream never runs in this test.
    device->receive(makeFrame(200));
    EXPECT_TRUE(input->stopStreamAndReturnError(nullptr));
    EXPECT_FALSE(input->writer());
    EXPECT_FALSE(input->running());
    // The stop raises the generation even though nothing was running; the refused start below does
    // not.
    EXPECT_EQ(input->generation(), 1u);

    EXPECT_FALSE(input->startStreamAndReturnError(nullptr));  // no new authorisation
    EXPECT_EQ(input->generation(), 1u);

    output->startStreamAndReturnError(nullptr);
    time.runUntilIdle();
    const auto sends = sent();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_TRUE(allPixels(pictureOf(sends[0].sampleBuffer), kOpaqueBlack));

    // After the stop the next trusted client may become the writer.
    EXPECT_TRUE(input->authorizedToStartStreamForClient(makeClient()));
}

// ---- Sink stream: the consumption loop -------------------------------------------------------

class ConsumptionLoop : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        // The output starts first so that its frame clock is already ticking when a writer's frame
        // arrives. The opening black frame is then dropped, and each test begins at generation 1
        // with one request outstanding.
        output->startStreamAndReturnError(nullptr);
        time.runUntilIdle();
        sent();
        startWriter(writer);
    }

    // The picture the running frame clock sends at its next tick.
    cv::PixelBuffer nextTickPicture() {
        // Clears older sends first, so the last one belongs to this period. Yields null when
        // nothing was sent.
        sent();
        time.advance(kPeriod);
        const auto sends = sent();
        return sends.empty() ? nullptr : pictureOf(sends.back().sampleBuffer);
    }

    cmio::ExtensionClientRef writer = makeClient();
};

TEST_F(ConsumptionLoop, ABufferReachesTheDeviceAndIsReportedFromTheMainQueue) {
    const auto frame = makeFrame(180);
    // Running the main queue until idle does not move virtual time, so the time in the report must
    // equal this one exactly.
    const std::uint64_t answeredAt = time.now();
    ASSERT_TRUE(host->completeConsumeOnThread({frame, 41, 0, false, std::nullopt}));
    EXPECT_TRUE(host->scheduledOutputs().empty());  // nothing happens off the main queue
    time.runUntilIdle();

    const auto outputs = host->scheduledOutputs();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].stream, input->stream().get());
    // The report repeats the sequence number that came with the answer; the stream does not count
    // by itself.
    EXPECT_EQ(outputs[0].sequenceNumber, 41u);
    EXPECT_EQ(outputs[0].hostTimeInNanoseconds, answeredAt);
    time.advance(kPeriod);
    const auto sends = sent();
    ASSERT_FALSE(sends.empty());
    EXPECT_EQ(pictureOf(sends.back().sampleBuffer), pictureOf(frame));  // kept, not copied
}

// What one answer leads to: a hand-over and a report only for a buffer without error, and the next
// request at once with the has-more flag, else one frame period later.
struct AnswerCase {
    const char* name;
    bool buffer;
    bool error;
    bool hasMore;
};

class Answers : public ConsumptionLoop, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Answers, DecideHandOverReportAndDelay) {
    const AnswerCase& c = GetParam();
    cm::SampleBuffer frame = c.buffer ? makeFrame(120) : nullptr;
    // Without a buffer this is empty and counts as expired from the start, so the last check has
    // weight only in the cases with a buffer.
    const std::weak_ptr<cm::SampleBufferObject> weakFrame = frame;
    std::optional<ns::Error> error;
    if (c.error) error = ns::Error{-1, "test"};
    // Moved in, not copied: a reference left in the test would keep the buffer alive and fail the
    // check at the end.
    ASSERT_TRUE(host->completeConsumeOnThread({std::move(frame), 7, 0, c.hasMore, error}));
    time.runUntilIdle();

    // An error outweighs a buffer that comes with it: the Error and ErrorMore cases carry one, and
    // it is neither handed over nor reported.
    const bool handedOver = c.buffer && !c.error;
    EXPECT_EQ(host->scheduledOutputs().size(), handedOver ? 1u : 0u);
    if (c.hasMore) {
        EXPECT_EQ(host->pendingConsumeCount(), 1u);
    } else {
        EXPECT_EQ(host->pendingConsumeCount(), 0u);
        // Checks the edge of the delay: one nanosecond short of the period there is no request
        // yet, and with the last nanosecond it is there.
        time.advance(kPeriod - 1);
        EXPECT_EQ(host->pendingConsumeCount(), 0u);
        time.advance(1);
        EXPECT_EQ(host->pendingConsumeCount(), 1u);
    }
    EXPECT_EQ(host->pendingConsumeClient(), writer);
    // The sample buffer itself is let go on every path (the device keeps only its picture).
    EXPECT_TRUE(weakFrame.expired());
}

INSTANTIATE_TEST_SUITE_P(Completions, Answers,
                         ::testing::Values(AnswerCase{"Buffer", true, false, false},
                                           AnswerCase{"BufferMore", true, false, true},
                                           AnswerCase{"Error", true, true, false},
                                           AnswerCase{"ErrorMore", true, true, true},
                                           AnswerCase{"NoBuffer", false, true, false},
                                           AnswerCase{"NoBufferNoError", false, false, false}),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(ConsumptionLoop, TheStreamHoldsTheBufferFromTheCompletionToTheEndOfItsTask) {
    cm::SampleBuffer frame = makeFrame(120);
    const std::weak_ptr<cm::SampleBufferObject> weakFrame = frame;
    ASSERT_TRUE(host->completeConsumeOnThread({std::move(frame), 1, 0, false, std::nullopt}));
    EXPECT_FALSE(weakFrame.expired());  // the task posted to the main queue holds it
    // A single owner: the host double has let go too, so the posted task alone decides how long
    // the buffer lives.
    EXPECT_EQ(weakFrame.use_count(), 1);
    time.runUntilIdle();
    EXPECT_TRUE(weakFrame.expired());
}

TEST_F(ConsumptionLoop, HasMoreTakesWaitingBuffersBackToBack) {
    for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
        // Answers 1 and 2 carry the has-more flag, answer 3 does not. Virtual time is never
        // advanced here, so the second and third can be given only because the next request
        // follows at once.
        ASSERT_TRUE(
            host->completeConsume({makeFrame(10), sequence, 0, sequence < 3, std::nullopt}));
        time.runUntilIdle();
    }
    EXPECT_EQ(host->pendingConsumeCount(), 0u);  // the last answer had nothing more waiting
    const auto outputs = host->scheduledOutputs();
    ASSERT_EQ(outputs.size(), 3u);
    for (std::size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(outputs[i].sequenceNumber, i + 1);
}

TEST_F(ConsumptionLoop, ALateAnswerOfAnOlderGenerationHasNoEffect) {
    // Stop and restart while the first request is outstanding.
    ASSERT_EQ(host->pendingConsumeCount(), 1u);
    input->stopStreamAndReturnError(nullptr);
    startWriter(writer);
    // One for the start in SetUp, two for the stop, three for the restart.
    EXPECT_EQ(input->generation(), 3u);
    // A stop does not withdraw a request already made, so the old one waits beside the new. The
    // next answer goes to the older of them.
    ASSERT_EQ(host->pendingConsumeCount(), 2u);

    cm::SampleBuffer stale = makeFrame(66);
    const cv::PixelBuffer stalePicture = pictureOf(stale);
    const std::weak_ptr<cm::SampleBufferObject> weakStale = stale;
    ASSERT_TRUE(host->completeConsumeOnThread({std::move(stale), 5, 0, true, std::nullopt}));
    time.runUntilIdle();
    // In a live chain the has-more flag would bring a request at once, and three periods would
    // bring out a delayed one as well.
    time.advance(3 * kPeriod);
    EXPECT_TRUE(weakStale.expired());
    // The one reference is this variable; the device would hold another if it had taken the
    // picture.
    EXPECT_EQ(stalePicture.use_count(), 1);  // never reached the device
    EXPECT_TRUE(host->scheduledOutputs().empty());
    EXPECT_EQ(host->pendingConsumeCount(), 1u);  // the old chain asked no more

    const auto fresh = makeFrame(77);
    ASSERT_TRUE(host->completeConsumeOnThread({fresh, 6, 0, false, std::nullopt}));
    time.runUntilIdle();
    const auto outputs = host->scheduledOutputs();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].sequenceNumber, 6u);
    EXPECT_EQ(nextTickPicture(), pictureOf(fresh));
}

TEST_F(ConsumptionLoop, AStopEndsTheChainAtItsNextStep) {
    // One answer arrives, then the stream stops before its task runs; a second chain never starts.
    const auto frame = makeFrame(50);
    ASSERT_TRUE(host->completeConsumeOnThread({frame, 9, 0, false, std::nullopt}));
    // The answer is posted but its task has not run yet. The stop raises the generation, and the
    // task then finds that it belongs to an older one and drops the frame.
    input->stopStreamAndReturnError(nullptr);
    time.runUntilIdle();
    time.advance(5 * kPeriod);
    EXPECT_TRUE(host->scheduledOutputs().empty());
    EXPECT_EQ(host->pendingConsumeCount(), 0u);
    // The two owners are the sample buffer and the temporary that pictureOf returns. A device that
    // had kept the picture would make three.
    EXPECT_EQ(pictureOf(frame).use_count(), 2);

    // A delayed request of the old chain, already scheduled when the stop came, asks no more.
    startWriter(writer);
    ASSERT_TRUE(host->completeConsume({makeFrame(51), 10, 0, false, std::nullopt}));
    time.runUntilIdle();  // the next request is now due in one period
    // Stops during the delay between answer and request. The waiting step must compare generations
    // too, or it would ask on behalf of a stopped stream.
    input->stopStreamAndReturnError(nullptr);
    time.advance(2 * kPeriod);
    EXPECT_EQ(host->pendingConsumeCount(), 0u);
}

TEST_F(ConsumptionLoop, ARenewedWriterRecordIsUsedByTheNextRequest) {
    const auto renewed = sameClient(writer);
    ASSERT_TRUE(input->authorizedToStartStreamForClient(renewed));
    // The outstanding request was made with the old record. The has-more flag brings the next one
    // without a delay, and that one reads the writer anew.
    ASSERT_TRUE(host->completeConsume({makeFrame(1), 1, 0, true, std::nullopt}));
    time.runUntilIdle();
    EXPECT_EQ(host->pendingConsumeClient(), renewed);
}

TEST_F(ConsumptionLoop, AGoneDeviceIsSkippedAndTheLoopGoesOn) {
    const std::weak_ptr<CameraDevice> weakDevice = device;
    // Needed before the reset: a running frame timer owns the device and would keep it alive.
    device->stop();
    device.reset();  // the streams stay, held by this test
    ASSERT_TRUE(weakDevice.expired());
    ASSERT_TRUE(host->completeConsume({makeFrame(1), 3, 0, true, std::nullopt}));
    time.runUntilIdle();
    // The report to the host does not depend on the device: the buffer counts as consumed although
    // nobody took its picture.
    EXPECT_EQ(host->scheduledOutputs().size(), 1u);
    EXPECT_EQ(host->pendingConsumeCount(), 1u);
    // Starting and stopping must also work on streams that have outlived their device, and still
    // answer true.
    EXPECT_TRUE(input->stopStreamAndReturnError(nullptr));
    EXPECT_TRUE(output->startStreamAndReturnError(nullptr));
    EXPECT_TRUE(output->stopStreamAndReturnError(nullptr));
}

}  // namespace
}  // namespace orvane::test
