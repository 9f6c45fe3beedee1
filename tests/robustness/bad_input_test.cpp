// OVC_StartCapture takes whatever a host passes: every int32 extreme, null
// pointers, ids no display has. Each is accepted and mapped to a display, a
// size and a rate; the sanitizer builds run this to show no undefined behaviour.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <string>

#include "OrvantaCapture.h"
#include "capture_helpers.h"
#include "fake_service.h"
#include "log_capture.h"
#include "settled_test.h"

namespace ovc::test {
namespace {

using ::testing::ElementsAre;

// Each row feeds one run of the parameterised test: the four numbers go to OVC_StartCapture
// unchanged, and expectedLine completes the log line that run waits for.
struct Arguments {
  int32_t displayID, maxWidth, maxHeight, fps;
  std::string expectedLine;  // display, size and rate as logged
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the row in test
// listings and failures, so it must stay in the namespace of Arguments.
void PrintTo(const Arguments& a, std::ostream* os) {
  *os << "(" << a.displayID << ", " << a.maxWidth << ", " << a.maxHeight << ", " << a.fps << ")";
}

class BadInput : public SettledTest {};
class ExtremeArguments : public SettledTest, public ::testing::WithParamInterface<Arguments> {};

// The fake's displays: 1 (1920x1080, first) and 2 (2880x1800).
TEST_P(ExtremeArguments, StartAndReportWhatIsCaptured) {
  const Arguments& a = GetParam();
  // Set up before the start, so the line logged by the start cannot be missed.
  x11support::LogCapture log;
  FrameLog frames;
  ASSERT_TRUE(
      OVC_StartCapture(a.displayID, a.maxWidth, a.maxHeight, a.fps, &FrameLog::callback, &frames));
  // The start's return value says nothing about the display or size chosen; the logged line does,
  // and waiting for it also ensures the capture runs before a frame is delivered.
  ASSERT_TRUE(log.waitForLine("[OrvantaCapture] Capture started display=" + a.expectedLine))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(OVC_IsCapturing());
  EXPECT_EQ(lastErrorText(), "");

  auto frame = FakePixelBuffer::patterned(4, 2, 16);
  ASSERT_TRUE(fakeService().deliverFrame(0, frame));
  // Read without a wait, so it relies on deliverFrame returning only after the callback has run.
  EXPECT_EQ(frames.count(), 1u);
  OVC_StopCapture();
  EXPECT_FALSE(OVC_IsCapturing());
  // The capturing flag is down as soon as the stop returns, but the stream's own stop call may
  // come later and is waited for.
  ASSERT_TRUE(fakeService().waitForStopCalls(0, 1));
}

// Rates end up within 1 to 30, and a zero or negative limit leaves that side unbounded.
// Proportions are kept with a floor of one pixel: display 2 held to width 1 would be 1800/2880 =
// 0.625 high, and is logged as 1x1.
INSTANTIATE_TEST_SUITE_P(
    BadInput, ExtremeArguments,
    ::testing::Values(Arguments{INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, "1, 1920x1080, fps=1"},
                      Arguments{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, "1, 1920x1080, fps=30"},
                      Arguments{-1, -1, -1, -1, "1, 1920x1080, fps=1"},
                      Arguments{0, 0, 0, 0, "1, 1920x1080, fps=1"},
                      Arguments{2, 1, 1, 1, "2, 1x1, fps=1"},
                      Arguments{2, INT32_MAX, 1, INT32_MAX, "2, 1x1, fps=30"},
                      Arguments{2, 1, INT32_MAX, INT32_MIN, "2, 1x1, fps=1"},
                      Arguments{2, INT32_MIN, INT32_MAX, 30, "2, 2880x1800, fps=30"},
                      Arguments{3, 0, 0, 30, "1, 1920x1080, fps=30"},  // no display has id 3
                      Arguments{INT32_MIN + 2, 0, 0, 30, "1, 1920x1080, fps=30"}));

// Globals, because a callback given a null user pointer has no other way to reach its test.
std::atomic<int> nullUserDataFrames{0};
std::atomic<bool> sawOtherUserData{false};

void countNullUserData(int32_t, int32_t, const uint8_t*, int32_t, void* userData) {
  if (userData == nullptr) {
    ++nullUserDataFrames;
  } else {
    sawOtherUserData = true;
  }
}

TEST_F(BadInput, NullUserPointerIsPassedBackAsNull) {
  x11support::LogCapture log;
  ASSERT_TRUE(OVC_StartCapture(1, 0, 0, 30, &countNullUserData, nullptr));
  ASSERT_TRUE(log.waitForLine("[OrvantaCapture] Capture started display=1, 1920x1080, fps=30"));
  ASSERT_TRUE(fakeService().deliverFrame(0, FakePixelBuffer::patterned(4, 2, 16)));
  EXPECT_EQ(nullUserDataFrames.load(), 1);
  EXPECT_FALSE(sawOtherUserData.load());
  OVC_StopCapture();
}

TEST_F(BadInput, NullCallbackCapturesWithoutCallingAnything) {
  x11support::LogCapture log;
  // A valid user pointer beside the null callback shows that the callback alone decides whether a
  // frame is handed over.
  int userData = 0;
  ASSERT_TRUE(OVC_StartCapture(1, 0, 0, 30, nullptr, &userData));
  ASSERT_TRUE(log.waitForLine("[OrvantaCapture] Capture started display=1, 1920x1080, fps=30"));
  EXPECT_TRUE(OVC_IsCapturing());
  auto frame = FakePixelBuffer::patterned(4, 2, 16);
  ASSERT_TRUE(fakeService().deliverFrame(0, frame));
  EXPECT_EQ(frame->lockCount(), 0u);  // nothing to hand it to: not even locked
  EXPECT_EQ(frame->unlockCount(), 0u);
  OVC_StopCapture();
  ASSERT_TRUE(log.waitForLine("[OrvantaCapture] Previous capture stopped"));
}

}  // namespace
}  // namespace ovc::test
