// The four C functions and the capture state they keep: flags, generations,
// the last error and the refusal of a second start.

#include <cstdlib>
#include <latch>
#include <limits>
#include <thread>
#include <vector>

#include "capture_test.h"

namespace ovc::test {
namespace {

using ::testing::ElementsAre;

class ExportedFunctions : public CaptureTest {};

TEST_F(ExportedFunctions, BeforeAnyCallNothingRunsAndEachLastErrorIsAFreshEmptyString) {
  EXPECT_FALSE(OVC_IsCapturing());
  const char* first = OVC_GetLastError();
  const char* second = OVC_GetLastError();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Each call hands out its own allocation, which the caller frees, even for an empty text. One
  // shared empty string would be freed twice below.
  EXPECT_NE(first, second);
  EXPECT_STREQ(first, "");
  EXPECT_STREQ(second, "");
  std::free(const_cast<char*>(first));
  std::free(const_cast<char*>(second));
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(ExportedFunctions, AcceptedStartStoresTheCallbackAndReportsCapturingBeforeAnyStream) {
  // Holding the content reply freezes the start after it was accepted and before a stream exists,
  // so the state in between can be examined.
  fake.hold(Operation::content);
  // Only the address matters: no stream exists during these checks, so no frame reaches the
  // callback with it.
  int other = 0;
  ASSERT_TRUE(OVC_StartCapture(1, 0, 0, 30, &FrameLog::callback, &other));
  EXPECT_TRUE(OVC_IsCapturing());
  ASSERT_TRUE(fake.waitForPending(Operation::content));
  EXPECT_EQ(fake.streamCount(), 0u);

  const StateSnapshot s = stateSnapshot();
  EXPECT_TRUE(s.isStarting);
  // OVC_IsCapturing() already answers true while a start is pending; the separate isCapturing flag
  // is still unset at this point.
  EXPECT_FALSE(s.isCapturing);
  EXPECT_EQ(s.callback, &FrameLog::callback);
  EXPECT_EQ(s.userData, &other);
  EXPECT_EQ(s.generation, 1u);
  EXPECT_EQ(s.stream, nullptr);
}

TEST_F(ExportedFunctions, StartWhileStartingIsRefusedAndTheCommitEmptiesTheText) {
  fake.hold(Operation::content);
  startDefault(frames);
  const auto content = fake.waitForPending(Operation::content);
  ASSERT_TRUE(content);

  FrameLog intruder;
  // A refused start returns true as well. The refusal shows only in the last error, and the
  // pending start keeps its generation, callback and user data.
  EXPECT_TRUE(OVC_StartCapture(2, 0, 0, 30, &FrameLog::callback, &intruder));
  EXPECT_EQ(lastErrorText(), "capture already running");
  EXPECT_TRUE(OVC_IsCapturing());
  EXPECT_EQ(stateSnapshot().generation, 1u);
  EXPECT_EQ(stateSnapshot().userData, &frames);

  fake.release(content->id);
  ASSERT_TRUE(log.waitForLine(kStartedLine));
  EXPECT_EQ(lastErrorText(), "");
  // The refused start did not reach the service, so the one request belongs to the first start.
  EXPECT_EQ(fake.contentRequests(), 1u);

  ASSERT_TRUE(fake.deliverFrame(0, smallFrame()));
  EXPECT_EQ(frames.count(), 1u);
  EXPECT_EQ(intruder.count(), 0u);
}

TEST_F(ExportedFunctions, StartWhileCapturingIsRefusedAndTheTextOutlivesAStop) {
  startCapturing();
  EXPECT_TRUE(OVC_StartCapture(1, 0, 0, 30, &FrameLog::callback, &frames));
  EXPECT_EQ(lastErrorText(), "capture already running");
  EXPECT_TRUE(OVC_IsCapturing());
  EXPECT_EQ(stateSnapshot().generation, 1u);
  EXPECT_EQ(fake.contentRequests(), 1u);
  ASSERT_TRUE(fake.deliverFrame(0, smallFrame()));
  EXPECT_EQ(frames.count(), 1u);

  OVC_StopCapture();
  EXPECT_FALSE(OVC_IsCapturing());
  // No start commits after this refusal, so nothing empties the text, and the stop leaves it
  // alone.
  EXPECT_EQ(lastErrorText(), "capture already running");
  ASSERT_TRUE(log.waitForLine(kStoppedLine));
}

TEST_F(ExportedFunctions, StopWithNothingRunningAdvancesTheGenerationAndOnlyLogs) {
  OVC_StopCapture();
  EXPECT_FALSE(OVC_IsCapturing());
  // A stop counts even when idle: the generation goes from 0 to 1.
  EXPECT_EQ(stateSnapshot().generation, 1u);
  ASSERT_TRUE(log.waitForLine(kStoppedLine));
  EXPECT_THAT(log.lines(), ElementsAre(kStoppedLine));
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(ExportedFunctions, StopClearsTheStateButKeepsTheLastError) {
  startCapturing();
  OVC_StartCapture(1, 0, 0, 30, nullptr, nullptr);  // refused: leaves a text to keep
  OVC_StopCapture();
  // The state is read right after the stop without waiting, so it must be cleared before
  // OVC_StopCapture() returns. The log line may arrive later and is waited for at the end.
  const StateSnapshot s = stateSnapshot();
  EXPECT_EQ(s.stream, nullptr);
  EXPECT_EQ(s.output, nullptr);
  EXPECT_EQ(s.queue, nullptr);
  EXPECT_FALSE(s.isCapturing);
  EXPECT_FALSE(s.isStarting);
  EXPECT_EQ(s.callback, nullptr);
  EXPECT_EQ(s.userData, nullptr);
  EXPECT_EQ(s.lastError, "capture already running");
  EXPECT_EQ(s.generation, 2u);
  ASSERT_TRUE(log.waitForLine(kStoppedLine));
}

TEST_F(ExportedFunctions, StartsAndStopsAdvanceTheGenerationByOne) {
  startCapturing();
  EXPECT_EQ(generationOfStream(0), 1u);
  OVC_StopCapture();
  EXPECT_EQ(stateSnapshot().generation, 2u);
  ASSERT_TRUE(log.waitForLine(kStoppedLine));

  // The first started line is still in the log, so this waits for the second one; waiting for the
  // first would return at once.
  startCapturing(frames, 2);
  // The first start took 1, the stop 2 and this start 3. Each output keeps the value of its own
  // start.
  EXPECT_EQ(generationOfStream(1), 3u);
  OVC_StartCapture(1, 0, 0, 30, nullptr, nullptr);  // refused
  EXPECT_EQ(stateSnapshot().generation, 3u);
}

// Each start carries the advanced value; at 2^64 - 1 the next is 0, and the
// generation tests of frames, notifications, commits and stops go on working.
class GenerationWrap : public CaptureTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(GenerationWrap, CapturesGoOnAcrossTheWrap) {
  const uint64_t before = GetParam();
  setGeneration(before);

  startCapturing();
  // For 2^64 - 1 this expects 0, as unsigned addition wraps by definition.
  EXPECT_EQ(generationOfStream(0), before + 1);  // wraps like the state's counter
  EXPECT_EQ(stateSnapshot().generation, before + 1);
  ASSERT_TRUE(fake.deliverFrame(0, smallFrame()));
  EXPECT_EQ(frames.count(), 1u);

  const platform::Error lost = serviceError(-3815, "The display went away");
  ASSERT_TRUE(fake.stopWithError(0, lost));
  ASSERT_TRUE(log.waitForLine(streamStoppedLine(lost)));
  EXPECT_FALSE(OVC_IsCapturing());
  EXPECT_EQ(lastErrorText(), platform::describe(lost));

  OVC_StopCapture();
  // The stream's end took no generation of its own: the start made it before + 1 and this stop
  // makes it before + 2, which leaves before + 3 for the next start.
  EXPECT_EQ(stateSnapshot().generation, before + 2);
  ASSERT_TRUE(fake.waitForStreamGone(0));

  FrameLog second;
  startCapturing(second, 2);
  EXPECT_EQ(generationOfStream(1), before + 3);
  ASSERT_TRUE(fake.deliverFrame(1, smallFrame()));
  EXPECT_EQ(second.count(), 1u);
  // The first log still holds its single frame, so the second stream's frame went to the new user
  // data alone.
  EXPECT_EQ(frames.count(), 1u);
}

// These values place the wrap to 0 at the first start, at the stop and at the second start, in
// that order.
INSTANTIATE_TEST_SUITE_P(NearTheTop, GenerationWrap,
                         ::testing::Values(std::numeric_limits<uint64_t>::max(),
                                           std::numeric_limits<uint64_t>::max() - 1,
                                           std::numeric_limits<uint64_t>::max() - 2));

TEST_F(ExportedFunctions, ConcurrentFirstStartsAcceptExactlyOne) {
  fake.hold(Operation::content);
  constexpr int kThreads = 8;
  // The latch holds the threads until all eight have arrived, so that their starts overlap as
  // closely as possible.
  std::latch ready(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      ready.arrive_and_wait();
      // Refused starts return true too, so the result cannot show which thread won. Generation 1
      // and the single content request below prove that just one start was accepted.
      EXPECT_TRUE(OVC_StartCapture(1, 0, 0, 30, &FrameLog::callback, &frames));
    });
  }
  for (auto& thread : threads) thread.join();

  const auto content = fake.waitForPending(Operation::content);
  ASSERT_TRUE(content);
  EXPECT_EQ(stateSnapshot().generation, 1u);
  // After the joins, the seven refusals have left their text. The held reply matters here: a
  // commit would empty the text before it could be read.
  EXPECT_EQ(lastErrorText(), "capture already running");
  fake.release(content->id);
  ASSERT_TRUE(log.waitForLine(kStartedLine));
  EXPECT_EQ(fake.contentRequests(), 1u);
  EXPECT_EQ(fake.streamCount(), 1u);
}

TEST_F(ExportedFunctions, FailedStartReportsNotCapturingAndItsTextOutlivesAStop) {
  const platform::Error denied = serviceError(-3801, "The user declined screen recording");
  fake.setContentReply({false, denied});
  startDefault(frames);
  ASSERT_TRUE(log.waitForLine(startFailedLine(denied)));
  EXPECT_FALSE(OVC_IsCapturing());
  EXPECT_EQ(lastErrorText(), platform::describe(denied));

  OVC_StopCapture();
  // The failure had already ended the start, so this stop finds nothing running and must still
  // keep the reason for the caller.
  EXPECT_EQ(lastErrorText(), platform::describe(denied));
  ASSERT_TRUE(log.waitForLine(kStoppedLine));
}

TEST_F(ExportedFunctions, ALastErrorWithANulCharacterEndsThere) {
  // The explicit length of 8 keeps the NUL and "here" in the message; built from the literal
  // alone, the string would end after "cut".
  const platform::Error odd = serviceError(7, std::string("cut\0here", 8));
  fake.setContentReply({false, odd});
  startDefault(frames);
  // The closing quote is missing because it follows the message, beyond the NUL where the C string
  // ends.
  const std::string cut = "Error Domain=com.orvanta.test.ScreenCapture Code=7 \"cut";
  ASSERT_TRUE(log.waitForLine("[OrvantaCapture] Start failed: " + cut));  // a C string, too
  EXPECT_EQ(lastErrorText(), cut);
}

}  // namespace
}  // namespace ovc::test
