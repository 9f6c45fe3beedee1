// Frames come on the server's events, not on a timer: a change while the
// stream's slot is free is handed over at once, and a still screen leaves the
// capture thread asleep, also for a monitor that lies partly off the screen.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "process_probe.h"
#include "run_command.h"
#include "x11_capture_fixture.h"

namespace ovc::x11test {
namespace {

using namespace std::chrono_literals;

// The one capture thread of the process, once there is one.
int captureThread() {
  std::vector<int> threads;
  waitUntil([&] { return (threads = threadsNamed("ovc-capture")).size() == 1; });
  return threads.size() == 1 ? threads[0] : 0;
}

TEST_F(X11CaptureTest, AChangeWhileTheSlotIsFreeComesBeforeTheNextWholeInterval) {
  startScreen(320, 240);
  FrameRecorder& frames = capture(0, 0, 0, 1);
  ASSERT_TRUE(frames.waitForCount(1)) << lastError();
  const auto first = frames.latest().arrival;
  // The slot is free once an interval has passed since the first frame; a
  // still screen brings nothing meanwhile.
  EXPECT_FALSE(waitUntil(
      [&] { return frames.count() > 1; },
      std::chrono::duration_cast<std::chrono::milliseconds>(first + 1100ms - Clock::now())));
  x_->showBlock({40, 50, 30, 20}, 0x30a0f0u);
  ASSERT_TRUE(frames.waitForCount(2)) << lastError();
  // A capture that looked once a second would have shown it on its second
  // look, two intervals after the first frame.
  EXPECT_LT(frames.latest().arrival, first + 1900ms)
      << "came "
      << std::chrono::duration_cast<std::chrono::milliseconds>(frames.latest().arrival - first)
             .count()
      << " ms after the first frame";
}

TEST_F(X11CaptureTest, AStillScreenBringsNoFrameAndLeavesTheCaptureThreadAsleep) {
  startScreen(320, 240);
  FrameRecorder& frames = capture(0, 0, 0, 30);
  ASSERT_TRUE(frames.waitForCount(1)) << lastError();
  const int thread = captureThread();
  ASSERT_NE(thread, 0) << "no single capture thread";
  EXPECT_TRUE(waitUntilAsleepFor(thread, 1000ms, kTimeout))
      << "the capture thread ran in every second";
  EXPECT_EQ(frames.count(), 1u);
  // Still awake to a change.
  x_->warpPointer(100, 100);
  EXPECT_TRUE(frames.waitForCount(2)) << lastError();
}

// A 254 x 600 mm monitor of 1000 x 600 pixels at (1420, 700) on a 1920 x 1080
// screen: only its top left 500 x 380 lie on the screen; the rest of its
// frames is black, also where the pointer in the screen's corner would reach.
TEST_F(X11CaptureTest, AMonitorPartlyOffTheScreenShowsNoCursorInItsBlackPartAndGoesIdle) {
  startScreen(1920, 1080);
  ASSERT_TRUE(
      xrandr(display_->name(), {"--setmonitor", "part", "1000/254x600/143+1420+700", "none"}));
  x_->warpPointer(1919, 1079);
  FrameRecorder& frames = capture(static_cast<int32_t>(x_->atom("part")), 0, 0, 30);
  ASSERT_TRUE(frames.waitForCount(1)) << lastError();
  const Frame frame = frames.latest();
  ASSERT_EQ(frame.width, 1000);
  ASSERT_EQ(frame.height, 600);
  int lit = 0;
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      const uint8_t* p = frame.at(x, y);
      lit += (x >= 500 || y >= 380) && (p[0] || p[1] || p[2] || p[3] != 0xff);
    }
  }
  EXPECT_EQ(lit, 0) << "pixels drawn off the screen";

  const int thread = captureThread();
  ASSERT_NE(thread, 0) << "no single capture thread";
  EXPECT_TRUE(waitUntilAsleepFor(thread, 1000ms, kTimeout))
      << "the capture thread ran in every second";
  EXPECT_EQ(frames.count(), 1u);
}

// A monitor set by hand that takes over the output of the captured one ends
// that one. The server sends no RandR event for it, only a ConfigureNotify of
// the root: on a still screen, where nothing else wakes the capture, the
// stream still stops.
TEST_F(X11CaptureTest, AMonitorSetByHandOverTheCapturedOneEndsItOnAStillScreen) {
  startScreen(640, 480);
  FrameRecorder& frames = capture(static_cast<int32_t>(x_->atom("screen")), 0, 0, 30);
  ASSERT_TRUE(frames.waitForCount(1)) << lastError();
  const int thread = captureThread();
  ASSERT_NE(thread, 0) << "no single capture thread";
  ASSERT_TRUE(waitUntilAsleepFor(thread, 500ms, kTimeout)) << "the capture thread never slept";

  ASSERT_TRUE(xrandr(display_->name(), {"--setmonitor", "half", "320/85x240/64+0+0", "screen"}));
  ASSERT_TRUE(waitUntil([] { return !OVC_IsCapturing(); })) << "still capturing a monitor gone";
  const std::string error = lastError();
  EXPECT_NE(error.find("\"screen\" (id"), std::string::npos) << error;
  EXPECT_NE(error.find("removed"), std::string::npos) << error;
}

}  // namespace
}  // namespace ovc::x11test
