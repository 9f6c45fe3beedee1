// Stops and starts that come in while a start waits for the service. Held
// completion handlers put each race exactly where the test wants it.

#include "capture_test.h"

namespace ovc::test {
namespace {

class StartRaces : public CaptureTest {
 protected:
  // Nothing of a stale run may reach the log or the state.
  void expectStaleRunLeftNoTrace() {
    EXPECT_EQ(linesStartingWith("[OrvantaCapture] Capture started"), 0u);
    EXPECT_EQ(linesStartingWith("[OrvantaCapture] Start failed"), 0u);
    EXPECT_EQ(linesStartingWith("[OrvantaCapture] Stop error"), 0u);
    const StateSnapshot s = stateSnapshot();
    EXPECT_EQ(s.stream, nullptr);
    EXPECT_FALSE(s.isCapturing);
    EXPECT_FALSE(s.isStarting);
    EXPECT_EQ(s.lastError, "");
  }

  // Start (frames to `first`), stop, start again (to `second`), both runs held
  // while they wait for the content.
  void startStopStart(FakeService::Pending& firstContent, FakeService::Pending& secondContent) {
    fake.hold(Operation::content);
    startDefault(first);
    const auto held = fake.waitForPending(Operation::content);
    ASSERT_TRUE(held);
    OVC_StopCapture();
    startDefault(second);
    const auto heldToo = fake.waitForPending(Operation::content, {}, held->id);
    ASSERT_TRUE(heldToo);
    firstContent = *held;
    secondContent = *heldToo;
  }

  FrameLog first;
  FrameLog second;
};

// A stop during either wait before the commit: the run goes on, starts its
// stream, finds itself stale and stops that stream again, quietly.
class StopDuringWait : public StartRaces, public ::testing::WithParamInterface<Operation> {};

TEST_P(StopDuringWait, MakesTheRunStopItsOwnStreamQuietly) {
  fake.hold(GetParam());
  startDefault(frames);
  const auto held = fake.waitForPending(GetParam());
  ASSERT_TRUE(held);

  OVC_StopCapture();
  EXPECT_FALSE(OVC_IsCapturing());
  ASSERT_TRUE(log.waitForLine(kStoppedLine));  // the stop had no stream to stop
  fake.release(held->id);

  ASSERT_TRUE(fake.waitForStreamGone(0));
  const StreamRecord stream = fake.stream(0);
  EXPECT_EQ(stream.startCalls, 1u);
  EXPECT_EQ(stream.stopCalls, 1u);
  EXPECT_EQ(log.count(kStoppedLine), 1);
  EXPECT_EQ(stateSnapshot().generation, 2u);
  expectStaleRunLeftNoTrace();
}

INSTANTIATE_TEST_SUITE_P(Waits, StopDuringWait,
                         ::testing::Values(Operation::content, Operation::start),
                         [](const auto& info) { return toString(info.param); });

TEST_F(StartRaces, QuietStopKeepsItsStreamUntilAnsweredAndDropsItsError) {
  fake.hold(Operation::start);
  fake.hold(Operation::stop);
  startDefault(frames);
  const auto start = fake.waitForPending(Operation::start, 0);
  ASSERT_TRUE(start);
  OVC_StopCapture();
  fake.release(start->id);

  const auto quietStop = fake.waitForPending(Operation::stop, 0);
  ASSERT_TRUE(quietStop);
  OVC_StopCapture();  // a stop during the quiet stop has nothing to stop either
  ASSERT_TRUE(log.waitForLine(kStoppedLine, 2));
  EXPECT_TRUE(fake.stream(0).alive);

  fake.release(quietStop->id, serviceError(-3802, "The stream was already stopped"));
  ASSERT_TRUE(fake.waitForStreamGone(0));
  EXPECT_EQ(fake.stream(0).stopCalls, 1u);
  EXPECT_EQ(log.count(kStoppedLine), 2);
  EXPECT_EQ(stateSnapshot().generation, 3u);
  expectStaleRunLeftNoTrace();
}

TEST_F(StartRaces, StartStopStartOnlyTheSecondPublishesWhenTheFirstCommitsLate) {
  FakeService::Pending firstContent, secondContent;
  ASSERT_NO_FATAL_FAILURE(startStopStart(firstContent, secondContent));

  // The second run comes first and makes stream #0.
  fake.release(secondContent.id);
  ASSERT_TRUE(log.waitForLine(kStartedLine));
  EXPECT_EQ(generationOfStream(0), 3u);

  // The first run then makes stream #1, starts it and finds itself stale.
  fake.hold(Operation::stop);
  fake.release(firstContent.id);
  const auto quietStop = fake.waitForPending(Operation::stop);
  ASSERT_TRUE(quietStop);
  EXPECT_EQ(quietStop->stream, 1u);
  EXPECT_EQ(generationOfStream(1), 1u);
  ASSERT_TRUE(fake.deliverFrame(1, smallFrame()));  // the stale stream's frame goes nowhere
  ASSERT_TRUE(fake.deliverFrame(0, smallFrame()));
  fake.release(quietStop->id);
  ASSERT_TRUE(fake.waitForStreamGone(1));

  EXPECT_EQ(first.count(), 0u);
  EXPECT_EQ(second.count(), 1u);
  EXPECT_EQ(fake.stream(0).stopCalls, 0u);
  EXPECT_TRUE(fake.stream(0).alive);
  const StateSnapshot s = stateSnapshot();
  EXPECT_TRUE(s.isCapturing);
  EXPECT_EQ(s.output, fake.stream(0).delegate);
  EXPECT_EQ(s.userData, &second);
  EXPECT_EQ(s.lastError, "");
  EXPECT_EQ(log.count(kStartedLine), 1);
  EXPECT_EQ(log.count(kStoppedLine), 1);
}

TEST_F(StartRaces, FailureOfASupersededStartIsOnlyLogged) {
  FakeService::Pending firstContent, secondContent;
  ASSERT_NO_FATAL_FAILURE(startStopStart(firstContent, secondContent));

  const platform::Error denied = serviceError(-3801, "The user declined screen recording");
  fake.release(firstContent.id, ContentReply{false, denied});
  ASSERT_TRUE(log.waitForLine(startFailedLine(denied)));
  StateSnapshot s = stateSnapshot();
  EXPECT_TRUE(s.isStarting);
  EXPECT_EQ(s.lastError, "");
  EXPECT_EQ(s.userData, &second);
  EXPECT_TRUE(OVC_IsCapturing());

  fake.release(secondContent.id);
  ASSERT_TRUE(log.waitForLine(kStartedLine));
  ASSERT_TRUE(fake.deliverFrame(0, smallFrame()));
  EXPECT_EQ(second.count(), 1u);
  EXPECT_EQ(lastErrorText(), "");
}

TEST_F(StartRaces, StopAfterTheCommitHandsTheStreamToTheStopTask) {
  startCapturing();
  OVC_StopCapture();
  ASSERT_TRUE(fake.waitForStreamGone(0));
  EXPECT_EQ(fake.stream(0).stopCalls, 1u);
  ASSERT_TRUE(log.waitForLine(kStoppedLine));
  EXPECT_EQ(linesStartingWith("[OrvantaCapture] "), 2u);
}

}  // namespace
}  // namespace ovc::test
