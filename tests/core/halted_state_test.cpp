// A stream that the service stops by itself: the halted state it leaves, the
// starts and stops that follow it, and notifications of superseded streams.

#include "capture_test.h"

namespace ovc::test {
namespace {

const platform::Error kLost = serviceError(-3815, "The display went away");

class HaltedState : public CaptureTest {
 protected:
  // A capture on stream #0 that the service then stopped with kLost.
  void haltCapture() {
    startCapturing();
    ASSERT_TRUE(fake.stopWithError(0, kLost));
    ASSERT_TRUE(log.waitForLine(streamStoppedLine(kLost)));
  }
};

TEST_F(HaltedState, AStreamStoppedByTheServiceKeepsItsObjectsButEndsTheCapture) {
  haltCapture();
  EXPECT_FALSE(OVC_IsCapturing());
  EXPECT_EQ(lastErrorText(), platform::describe(kLost));
  const StateSnapshot s = stateSnapshot();
  EXPECT_FALSE(s.isCapturing);
  EXPECT_FALSE(s.isStarting);
  EXPECT_NE(s.stream, nullptr);
  EXPECT_EQ(s.output, fake.stream(0).delegate);
  EXPECT_NE(s.queue, nullptr);
  EXPECT_EQ(s.callback, &FrameLog::callback);
  EXPECT_EQ(s.userData, &frames);
  EXPECT_EQ(s.generation, 1u);
  EXPECT_TRUE(fake.stream(0).alive);
  EXPECT_EQ(fake.stream(0).stopCalls, 0u);

  // Delivery looks only at the generation, which is still the stream's.
  ASSERT_TRUE(fake.deliverFrame(0, smallFrame()));
  EXPECT_EQ(frames.count(), 1u);

  // A second notification under the same generation only replaces the text.
  const platform::Error again = serviceError(-3816, "The display is still gone");
  ASSERT_TRUE(fake.stopWithError(0, again));
  ASSERT_TRUE(log.waitForLine(streamStoppedLine(again)));
  EXPECT_EQ(lastErrorText(), platform::describe(again));
  EXPECT_FALSE(OVC_IsCapturing());

  // The next stop hands the halted stream to the stop task.
  OVC_StopCapture();
  ASSERT_TRUE(log.waitForLine(kStoppedLine));
  ASSERT_TRUE(fake.waitForStreamGone(0));
  EXPECT_EQ(fake.stream(0).stopCalls, 1u);
  EXPECT_EQ(lastErrorText(), platform::describe(again));
}

TEST_F(HaltedState, AStartFromHaltedReplacesTheHaltedStreamWithoutStoppingIt) {
  haltCapture();
  fake.hold(Operation::content);
  FrameLog second;
  startDefault(second);
  EXPECT_TRUE(OVC_IsCapturing());
  EXPECT_EQ(lastErrorText(), "");
  const auto content = fake.waitForPending(Operation::content);
  ASSERT_TRUE(content);
  // The halted stream is superseded now: its frames reach neither callback.
  ASSERT_TRUE(fake.deliverFrame(0, smallFrame()));
  fake.release(content->id);
  ASSERT_TRUE(log.waitForLine(kStartedLine, 2));

  ASSERT_TRUE(fake.waitForStreamGone(0));
  EXPECT_EQ(fake.stream(0).stopCalls, 0u);
  EXPECT_EQ(stateSnapshot().output, fake.stream(1).delegate);
  ASSERT_TRUE(fake.deliverFrame(1, smallFrame()));
  EXPECT_EQ(second.count(), 1u);
  EXPECT_EQ(frames.count(), 0u);
}

TEST_F(HaltedState, AFailedStartFromHaltedKeepsTheHaltedStreamForTheNextStop) {
  haltCapture();
  const void* haltedOutput = stateSnapshot().output;
  const platform::Error denied = serviceError(-3801, "The user declined screen recording");
  fake.setContentReply({false, denied});
  FrameLog second;
  startDefault(second);
  ASSERT_TRUE(log.waitForLine(startFailedLine(denied)));

  const StateSnapshot s = stateSnapshot();
  EXPECT_EQ(s.output, haltedOutput);
  EXPECT_NE(s.stream, nullptr);
  EXPECT_EQ(s.callback, nullptr);
  EXPECT_EQ(s.userData, nullptr);
  EXPECT_EQ(s.lastError, platform::describe(denied));
  EXPECT_TRUE(fake.stream(0).alive);

  OVC_StopCapture();
  ASSERT_TRUE(fake.waitForStreamGone(0));
  EXPECT_EQ(fake.stream(0).stopCalls, 1u);
}

// The service reports the new stream stopped before the start's commit. The
// commit still takes the stream (a stop must stop it), but the capture stays
// halted: no "started" line, the stream's error stays the last error.
TEST_F(HaltedState, AStreamStoppedBeforeItsCommitLeavesTheStartHalted) {
  fake.hold(Operation::start);
  startDefault(frames);
  const auto start = fake.waitForPending(Operation::start, 0);
  ASSERT_TRUE(start);
  ASSERT_TRUE(fake.stopWithError(0, kLost));
  ASSERT_TRUE(log.waitForLine(streamStoppedLine(kLost)));
  EXPECT_FALSE(OVC_IsCapturing());
  EXPECT_EQ(lastErrorText(), platform::describe(kLost));

  fake.release(start->id);
  ASSERT_TRUE(waitUntil([] { return stateSnapshot().stream != nullptr; }));
  const StateSnapshot s = stateSnapshot();
  EXPECT_FALSE(s.isCapturing);
  EXPECT_FALSE(s.isStarting);
  EXPECT_EQ(s.lastError, platform::describe(kLost));
  EXPECT_EQ(s.output, fake.stream(0).delegate);
  EXPECT_FALSE(OVC_IsCapturing());
  EXPECT_EQ(linesStartingWith("[OrvantaCapture] Capture started"), 0u);
  EXPECT_EQ(fake.stream(0).stopCalls, 0u);

  // Halted like any other: a new start is accepted and replaces the stream.
  fake.hold(Operation::start, false);
  FrameLog second;
  startDefault(second);
  ASSERT_TRUE(log.waitForLine(kStartedLine));
  ASSERT_TRUE(fake.waitForStreamGone(0));
  EXPECT_EQ(fake.stream(0).stopCalls, 0u);
  EXPECT_TRUE(OVC_IsCapturing());
}

TEST_F(HaltedState, AStreamStoppedBeforeItsCommitIsStoppedByTheNextStop) {
  fake.hold(Operation::start);
  startDefault(frames);
  const auto start = fake.waitForPending(Operation::start, 0);
  ASSERT_TRUE(start);
  ASSERT_TRUE(fake.stopWithError(0, kLost));
  ASSERT_TRUE(log.waitForLine(streamStoppedLine(kLost)));
  fake.release(start->id);
  ASSERT_TRUE(waitUntil([] { return stateSnapshot().stream != nullptr; }));

  OVC_StopCapture();
  ASSERT_TRUE(log.waitForLine(kStoppedLine));
  ASSERT_TRUE(fake.waitForStreamGone(0));
  EXPECT_EQ(fake.stream(0).stopCalls, 1u);
  EXPECT_EQ(lastErrorText(), platform::describe(kLost));
}

TEST_F(HaltedState, ANotificationOfASupersededStreamIsOnlyLogged) {
  startCapturing();
  fake.hold(Operation::stop);
  OVC_StopCapture();
  const auto stop = fake.waitForPending(Operation::stop, 0);
  ASSERT_TRUE(stop);  // the old stream lives on in the stop task
  FrameLog second;
  startCapturing(second, 2);

  ASSERT_TRUE(fake.stopWithError(0, kLost));
  ASSERT_TRUE(log.waitForLine(streamStoppedLine(kLost)));
  EXPECT_TRUE(OVC_IsCapturing());
  const StateSnapshot s = stateSnapshot();
  EXPECT_TRUE(s.isCapturing);
  EXPECT_EQ(s.lastError, "");
  EXPECT_EQ(s.generation, 3u);
  ASSERT_TRUE(fake.deliverFrame(0, smallFrame()));
  ASSERT_TRUE(fake.deliverFrame(1, smallFrame()));
  EXPECT_EQ(second.count(), 1u);
  EXPECT_EQ(frames.count(), 0u);

  fake.release(stop->id);
  ASSERT_TRUE(log.waitForLine(kStoppedLine));
}

}  // namespace
}  // namespace ovc::test
