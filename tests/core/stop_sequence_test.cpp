// The stop task: it stops the stream taken out of the state, keeps it alive
// until the service answers, and logs the outcome; its errors never reach the
// last error.

#include "capture_test.h"

namespace ovc::test {
namespace {

using ::testing::ElementsAre;

class StopSequence : public CaptureTest {};

TEST_F(StopSequence, KeepsTheTakenStreamAliveUntilTheServiceAnswers) {
  startCapturing();
  fake.hold(Operation::stop);
  OVC_StopCapture();
  EXPECT_FALSE(OVC_IsCapturing());
  EXPECT_EQ(stateSnapshot().stream, nullptr);

  const auto stop = fake.waitForPending(Operation::stop, 0);
  ASSERT_TRUE(stop);
  EXPECT_TRUE(fake.stream(0).alive);
  EXPECT_EQ(log.count(kStoppedLine), 0);  // written only after the answer

  fake.release(stop->id);
  ASSERT_TRUE(log.waitForLine(kStoppedLine));
  ASSERT_TRUE(fake.waitForStreamGone(0));
  EXPECT_EQ(fake.stream(0).stopCalls, 1u);
  EXPECT_THAT(log.lines(), ElementsAre(kStartedLine, kStoppedLine));
}

TEST_F(StopSequence, AFailedStopIsLoggedBeforeTheClosingLineAndKeepsTheLastError) {
  startCapturing();
  OVC_StartCapture(1, 0, 0, 30, nullptr, nullptr);  // refused: the text to keep
  const platform::Error stuck = serviceError(-3808, "The stream did not stop");
  fake.setStopError(stuck);
  OVC_StopCapture();

  ASSERT_TRUE(log.waitForLine(kStoppedLine));
  EXPECT_THAT(log.lines(),
              ElementsAre(kStartedLine, "[OrvantaCapture] Stop error: " + platform::describe(stuck),
                          kStoppedLine));
  EXPECT_EQ(lastErrorText(), "capture already running");
  EXPECT_FALSE(OVC_IsCapturing());
}

TEST_F(StopSequence, TwoStopsAfterOneCaptureStopTheStreamOnce) {
  startCapturing();
  OVC_StopCapture();
  OVC_StopCapture();
  ASSERT_TRUE(log.waitForLine(kStoppedLine, 2));
  ASSERT_TRUE(fake.waitForStreamGone(0));
  EXPECT_EQ(fake.stream(0).stopCalls, 1u);
  EXPECT_EQ(stateSnapshot().generation, 3u);
}

}  // namespace
}  // namespace ovc::test
