// Frame delivery: which samples reach the host, with what, between which lock
// and unlock of the pixel buffer, and what the host may do from its callback.

#include <future>
#include <limits>

#include "capture_test.h"
#include "state/capture_state.h"

namespace ovc::test {
namespace {

using platform::PixelBufferLockFlags;
using platform::SampleBuffer;
using platform::StreamOutputType;
using ::testing::ElementsAre;

using LockEvent = FakePixelBuffer::LockEvent;
// Matching a buffer's events against exactly these two in order proves one lock and one unlock,
// both read-only; a second lock, a missing unlock or other flags would fail the match.
const LockEvent kLock{true, PixelBufferLockFlags::readOnly};
const LockEvent kUnlock{false, PixelBufferLockFlags::readOnly};

// A null buffer gives a sample without an image, and valid = false one that is marked invalid
// whatever it carries.
std::shared_ptr<SampleBuffer> sampleOf(std::shared_ptr<platform::PixelBuffer> buffer,
                                       bool valid = true) {
  return std::make_shared<SampleBuffer>(valid, std::move(buffer));
}

class FrameDelivery : public CaptureTest {};

TEST_F(FrameDelivery, HandsTheBuffersOwnPixelsToTheHostBetweenOneLockAndOneUnlock) {
  startCapturing();
  // Rows carry 40 bytes past their pixels: the stride goes to the host unchanged.
  const auto buffer = FakePixelBuffer::patterned(37, 5, 37 * 4 + 40);
  // Both flags start false, so a hook that never ran fails the test instead of passing unnoticed.
  bool lockedDuringCall = false;
  bool pixelsAsExpected = false;
  // The hook runs inside the host's callback, the only time when the lock depth and the pixels can
  // be checked as the host sees them. It only records results; the assertions follow once the
  // delivery is over.
  frames.setHook([&](const FrameLog::Frame& frame) {
    lockedDuringCall = buffer->lockDepth() == 1;
    pixelsAsExpected = true;
    for (int32_t y = 0; y < frame.height; ++y) {
      for (int32_t x = 0; x < frame.width; ++x) {
        // Rows are bytesPerRow apart, not width * 4. With the stride of 188 used here, pixel (2,
        // 1) starts at byte 188 + 8 = 196; stepping by 148 would read the padding of row 0.
        const uint8_t* p = frame.baseAddress + y * frame.bytesPerRow + 4 * x;
        const auto expected = FakePixelBuffer::patternPixel(x, y);
        pixelsAsExpected &= std::equal(expected.begin(), expected.end(), p);
      }
    }
  });

  ASSERT_TRUE(fake.deliverFrame(0, buffer));
  ASSERT_EQ(frames.count(), 1u);
  const FrameLog::Frame frame = frames.frames()[0];
  EXPECT_EQ(frame.width, 37);
  EXPECT_EQ(frame.height, 5);
  EXPECT_EQ(frame.bytesPerRow, 37 * 4 + 40);
  EXPECT_EQ(frame.baseAddress, buffer->memory());  // no copy
  EXPECT_EQ(frame.userData, &frames);
  EXPECT_TRUE(lockedDuringCall);
  EXPECT_TRUE(pixelsAsExpected);
  EXPECT_THAT(buffer->events(), ElementsAre(kLock, kUnlock));
  // The hook captures the buffer by reference and adds no count, so 1 means that only the test's
  // own pointer is left.
  EXPECT_EQ(buffer.use_count(), 1);  // the library let go of it
}

TEST_F(FrameDelivery, EveryFrameOfTheStreamReachesTheHostInOrder) {
  startCapturing();
  std::vector<std::shared_ptr<FakePixelBuffer>> buffers;
  std::optional<uint64_t> last;
  for (size_t i = 1; i <= 20; ++i) {
    // Widths run from 1 to 20, so each frame can be told from its neighbours and a swapped pair
    // shows up in the width as well as in the address.
    buffers.push_back(FakePixelBuffer::patterned(i, 2, 4 * i));
    // Frames are pushed without waiting for each one, so several may be pending together. Waiting
    // for the last ticket covers the others because the stream's samples are handled in order.
    last = fake.pushFrame(0, buffers.back());
    ASSERT_TRUE(last);
  }
  ASSERT_TRUE(fake.waitForSample(*last));
  const auto delivered = frames.frames();
  ASSERT_EQ(delivered.size(), buffers.size());
  for (size_t i = 0; i < buffers.size(); ++i) {
    EXPECT_EQ(delivered[i].baseAddress, buffers[i]->memory());
    EXPECT_EQ(delivered[i].width, static_cast<int32_t>(i + 1));
    EXPECT_THAT(buffers[i]->events(), ElementsAre(kLock, kUnlock));
  }
}

// Samples that are not for the host are dropped before the state is looked at:
// they are handled while the test holds the state's lock, which a look would block.
struct IgnoredCase {
  const char* name;
  bool valid;
  bool withImage;
  StreamOutputType type;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failures instead of the struct's raw bytes.
void PrintTo(const IgnoredCase& c, std::ostream* os) { *os << c.name; }

class IgnoredSample : public CaptureTest, public ::testing::WithParamInterface<IgnoredCase> {};

TEST_P(IgnoredSample, IsDroppedWithoutTakingTheLockOrTouchingTheBuffer) {
  const IgnoredCase& c = GetParam();
  startCapturing();
  const auto buffer = smallFrame();
  {
    // The delivery has to complete while this guard is held. The inner block ends before the state
    // is queried below, so those calls don't run under the test's own lock.
    platform::LockGuard guard(stateLock());
    ASSERT_TRUE(fake.deliverSample(0, sampleOf(c.withImage ? buffer : nullptr, c.valid), c.type));
  }
  EXPECT_EQ(frames.count(), 0u);
  EXPECT_TRUE(buffer->events().empty());
  EXPECT_EQ(stateSnapshot().lastError, "");
  EXPECT_TRUE(OVC_IsCapturing());
  // The single line is the one logged by the start: a dropped sample adds nothing to the log.
  EXPECT_EQ(linesStartingWith("[OrvantaCapture] "), 1u);
}

// Each row breaks just one condition and keeps the others good, so a drop can be put down to that
// condition alone.
INSTANTIATE_TEST_SUITE_P(
    Table, IgnoredSample,
    ::testing::Values(IgnoredCase{"Audio", true, true, StreamOutputType::audio},
                      IgnoredCase{"UnknownType", true, true, static_cast<StreamOutputType>(7)},
                      IgnoredCase{"NegativeType", true, true, static_cast<StreamOutputType>(-1)},
                      IgnoredCase{"Invalid", false, true, StreamOutputType::screen},
                      IgnoredCase{"NoImage", true, false, StreamOutputType::screen}),
    [](const auto& info) { return std::string(info.param.name); });

// Geometry at the edge of the callback's int32_t arguments: a frame that does
// not fit is dropped, and its base address is unlocked all the same.
struct EdgeCase {
  const char* name;
  size_t width, height, bytesPerRow;
  bool delivered;
};
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

class FrameGeometryEdge : public CaptureTest, public ::testing::WithParamInterface<EdgeCase> {};

// Kept as size_t so that kInt32Max + 1 is 2147483648 and does not overflow a 32-bit int.
constexpr size_t kInt32Max = std::numeric_limits<int32_t>::max();

TEST_P(FrameGeometryEdge, DeliversOnlyWhatFitsAndUnlocksEveryLock) {
  const EdgeCase& c = GetParam();
  startCapturing();
  const auto buffer = FakePixelBuffer::oversized(c.width, c.height, c.bytesPerRow);
  ASSERT_TRUE(fake.deliverFrame(0, buffer));
  // Expected for dropped frames too: the geometry is judged after the lock, so the early way out
  // has to unlock as well.
  EXPECT_THAT(buffer->events(), ElementsAre(kLock, kUnlock));
  ASSERT_EQ(frames.count(), c.delivered ? 1u : 0u);
  if (c.delivered) {
    const FrameLog::Frame frame = frames.frames()[0];
    // Widening back to size_t exposes a wrong sign: -1 would turn into a huge value and not equal
    // the case's width.
    EXPECT_EQ(static_cast<size_t>(frame.width), c.width);
    EXPECT_EQ(static_cast<size_t>(frame.height), c.height);
    EXPECT_EQ(static_cast<size_t>(frame.bytesPerRow), c.bytesPerRow);
  }
}

// The last two rows catch a check made after narrowing: 2^32 + 1 cut to 32 bits is 1, which looks
// like a valid width. LargestWidth has a stride too short for four bytes per pixel and is still
// delivered, so each value is judged by its own range, not against the others.
INSTANTIATE_TEST_SUITE_P(
    Int32, FrameGeometryEdge,
    ::testing::Values(EdgeCase{"LargestWidth", kInt32Max, 1, kInt32Max, true},
                      EdgeCase{"LargestHeight", 1, kInt32Max, 4, true},
                      EdgeCase{"WidthTooLarge", kInt32Max + 1, 1, 4, false},
                      EdgeCase{"HeightTooLarge", 1, kInt32Max + 1, 4, false},
                      EdgeCase{"StrideTooLarge", 1, 1, kInt32Max + 1, false},
                      EdgeCase{"WidthWouldWrapToMinusOne", std::numeric_limits<size_t>::max(), 1, 4,
                               false},
                      EdgeCase{"WidthWouldWrapToOne", (size_t{1} << 32) + 1, 1, 4, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrameDelivery, ANullBaseAddressIsDroppedAndStillUnlocked) {
  startCapturing();
  // 8 x 4 with a stride of 32 is ordinary geometry, which leaves the null address as the only
  // reason to drop the frame.
  const auto buffer = FakePixelBuffer::withoutBaseAddress(8, 4, 32);
  ASSERT_TRUE(fake.deliverFrame(0, buffer));
  EXPECT_EQ(frames.count(), 0u);
  EXPECT_THAT(buffer->events(), ElementsAre(kLock, kUnlock));
}

TEST_F(FrameDelivery, WithANullCallbackTheCaptureRunsAndNoBufferIsLocked) {
  // The user data is not null, so the missing callback alone decides that buffers are left
  // unlocked.
  ASSERT_TRUE(OVC_StartCapture(1, 0, 0, 30, nullptr, &frames));
  ASSERT_TRUE(log.waitForLine(kStartedLine));
  EXPECT_TRUE(OVC_IsCapturing());
  const auto buffer = smallFrame();
  ASSERT_TRUE(fake.deliverFrame(0, buffer));
  EXPECT_TRUE(buffer->events().empty());
  EXPECT_EQ(frames.count(), 0u);
}

TEST_F(FrameDelivery, AFrameBeforeTheCommitReachesTheHost) {
  // Holding the start's completion keeps the capture in its starting state for as long as the test
  // needs to deliver a frame.
  fake.hold(Operation::start);
  startDefault(frames);
  const auto start = fake.waitForPending(Operation::start, 0);
  ASSERT_TRUE(start);
  ASSERT_TRUE(fake.deliverFrame(0, smallFrame()));
  ASSERT_EQ(frames.count(), 1u);
  EXPECT_EQ(frames.frames()[0].userData, &frames);
  EXPECT_TRUE(stateSnapshot().isStarting);

  fake.release(start->id);
  ASSERT_TRUE(log.waitForLine(kStartedLine));
  ASSERT_TRUE(fake.deliverFrame(0, smallFrame()));
  EXPECT_EQ(frames.count(), 2u);
}

TEST_F(FrameDelivery, FramesOfAStoppedStreamAreDroppedBeforeTheBufferIsLocked) {
  startCapturing();
  // The hold must be in place before the stop; otherwise the stop task could finish and release
  // the stream before the frame below is delivered.
  fake.hold(Operation::stop);
  OVC_StopCapture();
  const auto stop = fake.waitForPending(Operation::stop, 0);
  ASSERT_TRUE(stop);
  const auto buffer = smallFrame();
  ASSERT_TRUE(fake.deliverFrame(0, buffer));  // the stop task still holds the stream
  EXPECT_EQ(frames.count(), 0u);
  EXPECT_TRUE(buffer->events().empty());
  fake.release(stop->id);
  ASSERT_TRUE(log.waitForLine(kStoppedLine));
}

TEST_F(FrameDelivery, TheCallbackMayCallEveryFunctionAndAStopThereEndsDelivery) {
  startCapturing();
  fake.hold(Operation::stop);
  bool capturingInside = false;
  // A start value other than "" shows that the hook really read the error text.
  std::string errorInside = "unset";
  frames.setHook([&](const FrameLog::Frame&) {
    capturingInside = OVC_IsCapturing();
    // Read before the refused start below, which sets the last error.
    errorInside = lastErrorText();
    OVC_StartCapture(2, 0, 0, 30, &FrameLog::callback, nullptr);  // refused: capturing
    OVC_StopCapture();
  });
  ASSERT_TRUE(fake.deliverFrame(0, smallFrame()));  // returns: nothing deadlocked
  EXPECT_EQ(frames.count(), 1u);
  EXPECT_TRUE(capturingInside);
  EXPECT_EQ(errorInside, "");
  // The refused start's error outlives the stop that followed it in the same callback.
  EXPECT_EQ(lastErrorText(), "capture already running");
  EXPECT_FALSE(OVC_IsCapturing());

  const auto stop = fake.waitForPending(Operation::stop, 0);
  ASSERT_TRUE(stop);
  const auto later = smallFrame();
  ASSERT_TRUE(fake.deliverFrame(0, later));
  EXPECT_EQ(frames.count(), 1u);
  EXPECT_TRUE(later->events().empty());
  fake.release(stop->id);
  ASSERT_TRUE(log.waitForLine(kStoppedLine));
  EXPECT_EQ(fake.stream(0).stopCalls, 1u);
}

TEST_F(FrameDelivery, AStopDoesNotWaitForADeliveryInProgressWhichEndsWithTheOldUserData) {
  startCapturing();
  fake.hold(Operation::stop);
  std::promise<void> entered;
  std::promise<void> mayReturn;
  // A shared future can be copied into the hook; capturing a plain std::future would make the
  // lambda move-only.
  auto mayReturnFuture = mayReturn.get_future().share();
  frames.setHook([&, mayReturnFuture](const FrameLog::Frame&) {
    entered.set_value();
    // The wait is bounded, so a test that fails before mayReturn is set does not block the
    // delivery thread for good.
    mayReturnFuture.wait_for(kWaitLimit);
  });
  // Pushed, not delivered: deliverFrame would wait for a callback that cannot return until the
  // test sets mayReturn further down.
  const auto ticket = fake.pushFrame(0, smallFrame());
  ASSERT_TRUE(ticket);
  ASSERT_EQ(entered.get_future().wait_for(kWaitLimit), std::future_status::ready);

  OVC_StopCapture();  // returns while the host is still inside its callback
  EXPECT_FALSE(OVC_IsCapturing());
  mayReturn.set_value();
  ASSERT_TRUE(fake.waitForSample(*ticket));
  ASSERT_EQ(frames.count(), 1u);
  EXPECT_EQ(frames.frames()[0].userData, &frames);

  // The old hook sets a promise that can be set only once, and a second call would throw. With it
  // cleared, a frame that wrongly got through would simply show in the count.
  frames.setHook({});
  const auto stop = fake.waitForPending(Operation::stop, 0);
  ASSERT_TRUE(stop);
  ASSERT_TRUE(fake.deliverFrame(0, smallFrame()));
  EXPECT_EQ(frames.count(), 1u);
  fake.release(stop->id);
  ASSERT_TRUE(log.waitForLine(kStoppedLine));
}

}  // namespace
}  // namespace ovc::test
