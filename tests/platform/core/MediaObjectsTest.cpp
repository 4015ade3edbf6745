// Format descriptions, sample buffers and the local simple queue.
#include <gtest/gtest.h>

#include <thread>

#include "hostos/media.h"

namespace {

// Uses EXPECT because ASSERT can't be used in a function that returns a value. If creation fails,
// the test is marked as failed and the caller gets whatever the call left in the buffer.
cv::PixelBuffer makeBuffer(std::size_t width, std::size_t height) {
    cv::PixelBuffer buffer;
    EXPECT_EQ(cv::pixelBufferCreate(cf::kAllocatorDefault, width, height,
                                    cv::kPixelFormatType_32BGRA, nullptr, &buffer),
              cv::kReturnSuccess);
    return buffer;
}

// The fields are the duration, the presentation time and the decode time, in that order. The
// decode time is left invalid, which a sample buffer accepts.
cm::SampleTimingInfo frameTiming() {
    return {cm::timeMake(1, 30), cm::clockGetTime(cm::clockGetHostTimeClock()), cm::kTimeInvalid};
}

TEST(FormatDescription, DescribesTheImageBuffer) {
    cv::PixelBuffer buffer = makeBuffer(64, 48);
    cm::FormatDescription description;
    ASSERT_EQ(
        cm::videoFormatDescriptionCreateForImageBuffer(cf::kAllocatorDefault, buffer, &description),
        cm::kNoErr);
    EXPECT_EQ(cm::videoFormatDescriptionGetDimensions(description).width, 64);
    EXPECT_EQ(cm::videoFormatDescriptionGetDimensions(description).height, 48);
    EXPECT_EQ(cm::formatDescriptionGetMediaSubType(description), cv::kPixelFormatType_32BGRA);
    // The match goes by properties and not by identity, so another buffer of the same size fits.
    // The 48 by 64 buffer has just as many pixels, so both dimensions must be compared.
    EXPECT_TRUE(cm::videoFormatDescriptionMatchesImageBuffer(description, makeBuffer(64, 48)));
    EXPECT_FALSE(cm::videoFormatDescriptionMatchesImageBuffer(description, makeBuffer(48, 64)));
    EXPECT_EQ(cm::videoFormatDescriptionCreateForImageBuffer(cf::kAllocatorDefault, nullptr,
                                                             &description),
              cm::kFormatDescriptionError_InvalidParameter);
}

TEST(SampleBuffer, HoldsItsOwnReferencesAndTiming) {
    cv::PixelBuffer buffer = makeBuffer(32, 8);
    cm::FormatDescription description;
    ASSERT_EQ(
        cm::videoFormatDescriptionCreateForImageBuffer(cf::kAllocatorDefault, buffer, &description),
        cm::kNoErr);
    const cm::SampleTimingInfo timing = frameTiming();
    cm::SampleBuffer sample;
    ASSERT_EQ(cm::sampleBufferCreateReadyWithImageBuffer(cf::kAllocatorDefault, buffer, description,
                                                         &timing, &sample),
              cm::kNoErr);
    // Kept for comparing addresses after the reset: the sample must hand back the same object and
    // not a copy of it.
    const cv::PixelBufferObject* raw = buffer.get();
    std::weak_ptr<cv::PixelBufferObject> watch = buffer;
    buffer.reset();  // the caller releases its own reference at once
    // The sample must keep the description alive too, as its dimensions are read back through the
    // sample below.
    description.reset();
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(cm::sampleBufferGetImageBuffer(sample).get(), raw);
    EXPECT_EQ(
        cm::videoFormatDescriptionGetDimensions(cm::sampleBufferGetFormatDescription(sample)).width,
        32);
    // Compared as times, so an equal duration on another timescale would pass as well.
    EXPECT_EQ(cm::timeCompare(cm::sampleBufferGetDuration(sample), cm::timeMake(1, 30)), 0);
    EXPECT_EQ(cm::timeCompare(cm::sampleBufferGetPresentationTimeStamp(sample),
                              timing.presentationTimeStamp),
              0);
    // The decode time was given as kTimeInvalid and comes back with no flags set, which is how an
    // invalid time is recognized.
    EXPECT_EQ(cm::sampleBufferGetDecodeTimeStamp(sample).flags, 0u);
    // The sample held the last reference to the buffer, so the buffer must go with it.
    sample.reset();
    EXPECT_TRUE(watch.expired());
    // Asking a null sample for its image gives an empty buffer.
    EXPECT_FALSE(cm::sampleBufferGetImageBuffer(nullptr));
}

// Each call leaves out or swaps one part and keeps the others correct, so the status can be traced
// to that part alone.
TEST(SampleBuffer, RefusesMissingOrMismatchedParts) {
    cv::PixelBuffer buffer = makeBuffer(32, 8);
    cm::FormatDescription description;
    cm::FormatDescription otherSize;
    ASSERT_EQ(
        cm::videoFormatDescriptionCreateForImageBuffer(cf::kAllocatorDefault, buffer, &description),
        cm::kNoErr);
    // The description is for 8 by 32 and the buffer is 32 by 8. Swapped sides count as a wrong
    // format and not as a missing parameter.
    ASSERT_EQ(cm::videoFormatDescriptionCreateForImageBuffer(cf::kAllocatorDefault,
                                                             makeBuffer(8, 32), &otherSize),
              cm::kNoErr);
    const cm::SampleTimingInfo timing = frameTiming();
    cm::SampleBuffer sample;
    EXPECT_EQ(cm::sampleBufferCreateReadyWithImageBuffer(cf::kAllocatorDefault, nullptr,
                                                         description, &timing, &sample),
              cm::kSampleBufferError_RequiredParameterMissing);
    EXPECT_EQ(cm::sampleBufferCreateReadyWithImageBuffer(cf::kAllocatorDefault, buffer, nullptr,
                                                         &timing, &sample),
              cm::kSampleBufferError_RequiredParameterMissing);
    EXPECT_EQ(cm::sampleBufferCreateReadyWithImageBuffer(cf::kAllocatorDefault, buffer, description,
                                                         nullptr, &sample),
              cm::kSampleBufferError_RequiredParameterMissing);
    EXPECT_EQ(cm::sampleBufferCreateReadyWithImageBuffer(cf::kAllocatorDefault, buffer, otherSize,
                                                         &timing, &sample),
              cm::kSampleBufferError_InvalidMediaFormat);
    // Four refused calls in a row must leave the output empty.
    EXPECT_FALSE(sample);
}

// The local references to the buffer and description end on return, so the sample alone keeps them
// alive. Each call gives a new object, which lets the queue test tell its samples apart by
// address.
cm::SampleBuffer makeSample() {
    cv::PixelBuffer buffer = makeBuffer(4, 4);
    cm::FormatDescription description;
    cm::videoFormatDescriptionCreateForImageBuffer(cf::kAllocatorDefault, buffer, &description);
    const cm::SampleTimingInfo timing = frameTiming();
    cm::SampleBuffer sample;
    cm::sampleBufferCreateReadyWithImageBuffer(cf::kAllocatorDefault, buffer, description, &timing,
                                               &sample);
    return sample;
}

TEST(SimpleQueue, IsABoundedFifo) {
    cm::SimpleQueue queue;
    // A queue needs room for at least one element, so capacity 0 is an error. The same variable is
    // then filled by the valid call.
    EXPECT_EQ(cm::simpleQueueCreate(cf::kAllocatorDefault, 0, &queue), cm::kParamErr);
    ASSERT_EQ(cm::simpleQueueCreate(cf::kAllocatorDefault, 2, &queue), cm::kNoErr);
    EXPECT_EQ(cm::simpleQueueGetCapacity(queue), 2);
    const cm::SampleBuffer a = makeSample();
    const cm::SampleBuffer b = makeSample();
    EXPECT_EQ(cm::simpleQueueEnqueue(queue, a), cm::kNoErr);
    EXPECT_EQ(cm::simpleQueueEnqueue(queue, b), cm::kNoErr);
    // The capacity is 2, so the third sample is refused; the queue does not drop an older one to
    // make room.
    EXPECT_EQ(cm::simpleQueueEnqueue(queue, makeSample()), cm::kSimpleQueueError_QueueIsFull);
    // The queue is still full here, so the missing sample is reported ahead of the lack of space.
    EXPECT_EQ(cm::simpleQueueEnqueue(queue, nullptr),
              cm::kSimpleQueueError_RequiredParameterMissing);
    // The two refused calls left the count as it was.
    EXPECT_EQ(cm::simpleQueueGetCount(queue), 2);
    EXPECT_EQ(cm::simpleQueueDequeue(queue), a);
    EXPECT_EQ(cm::simpleQueueDequeue(queue), b);
    // An empty queue gives null at once and does not wait.
    EXPECT_EQ(cm::simpleQueueDequeue(queue), nullptr);
    EXPECT_EQ(cm::simpleQueueGetCount(nullptr), 0);
    EXPECT_EQ(cm::simpleQueueEnqueue(nullptr, a), cm::kSimpleQueueError_RequiredParameterMissing);
}

TEST(SimpleQueue, LosesNothingBetweenThreads) {
    cm::SimpleQueue queue;
    // A capacity of 4 against 2000 samples makes the producer run into a full queue and the
    // consumer into an empty one, where the two threads meet.
    ASSERT_EQ(cm::simpleQueueCreate(cf::kAllocatorDefault, 4, &queue), cm::kNoErr);
    const cm::SampleBuffer sample = makeSample();
    constexpr int kCount = 2000;
    std::thread producer([&] {
        for (int sent = 0; sent < kCount;) {
            // A full queue refuses the sample and the loop tries again, so what is counted is the
            // samples accepted and not the attempts.
            if (cm::simpleQueueEnqueue(queue, sample) == cm::kNoErr) ++sent;
        }
    });
    int received = 0;
    while (received < kCount) {
        if (cm::simpleQueueDequeue(queue)) ++received;
        // Read while the producer is running, so the exact number is unknown, but it may not
        // exceed the capacity at any moment.
        EXPECT_LE(cm::simpleQueueGetCount(queue), 4);
    }
    producer.join();
    // With 2000 accepted and 2000 taken out, anything left over would mean that a sample had been
    // delivered twice.
    EXPECT_EQ(cm::simpleQueueGetCount(queue), 0);
}

}  // namespace
