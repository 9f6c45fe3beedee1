// Two RandR monitors side by side on one 1920 x 1080 screen: each is captured
// by its id (the atom of its name) with its own part of the picture.

#include <ostream>
#include <string>
#include <vector>

#include "x11_capture_fixture.h"

namespace ovc::x11test {
namespace {

constexpr Rect kLeft{0, 0, 960, 1080};     // "A", on the output "screen"
constexpr Rect kRight{960, 0, 960, 1080};  // "B", primary, no output

class TwoMonitors : public X11CaptureTest {
 protected:
  void SetUp() override {
    startScreen(1920, 1080);
    x_->setMonitor("A", kLeft, false, true);
    x_->setMonitor("B", kRight, true, false);
    // Astride the two, so that both frames show part of the cursor.
    x_->warpPointer(958, 540);
    cursor_ = x_->cursor();
  }

  std::string startedLine(const std::string& monitor, int width, int height) {
    return "[OrvantaCapture] Capture started display=" + std::to_string(x_->atom(monitor)) + ", " +
           std::to_string(width) + "x" + std::to_string(height) + ", fps=30";
  }

  CursorImage cursor_;
};

struct Choice {
  const char* name;
  const char* requested;  // a monitor's name, or a number to pass as the id
  const char* captured;   // the monitor that must be captured
  friend void PrintTo(const Choice& c, std::ostream* out) {
    *out << c.requested << " -> " << c.captured;
  }
};

class MonitorChoice : public TwoMonitors, public ::testing::WithParamInterface<Choice> {};

INSTANTIATE_TEST_SUITE_P(
    Ids, MonitorChoice,
    ::testing::Values(Choice{"ByIdA", "A", "A"}, Choice{"ByIdB", "B", "B"},
                      // No particular display, or one that is not there: the first, the primary.
                      Choice{"Zero", "0", "B"}, Choice{"Unknown", "2147483600", "B"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(MonitorChoice, CapturesTheRightRegionAndNamesIt) {
  const Choice choice = GetParam();
  const bool byName = std::string(choice.requested) == "A" || std::string(choice.requested) == "B";
  const int32_t id = byName ? static_cast<int32_t>(x_->atom(choice.requested))
                            : static_cast<int32_t>(std::stol(choice.requested));
  const Rect area = std::string(choice.captured) == "A" ? kLeft : kRight;

  FrameRecorder& frames = capture(id, 0, 0);
  ASSERT_TRUE(frames.waitForCount(1)) << lastError();
  const Frame frame = frames.latest();
  ASSERT_EQ(frame.width, area.width);
  ASSERT_EQ(frame.height, area.height);
  EXPECT_TRUE(matchesPicture(frame, area.x, area.y, {cursorBox(cursor_, area.x, area.y)}));
  EXPECT_TRUE(showsCursor(frame, cursor_, area.x, area.y));
  EXPECT_TRUE(log_.waitForLine(startedLine(choice.captured, area.width, area.height)))
      << log_.text();
}

TEST_F(TwoMonitors, ScaledMonitorShowsItsOwnRegion) {
  FrameRecorder& frames = capture(static_cast<int32_t>(x_->atom("B")), 480, 0);
  ASSERT_TRUE(frames.waitForCount(1)) << lastError();
  const Frame frame = frames.latest();
  ASSERT_EQ(frame.width, 480);
  ASSERT_EQ(frame.height, 540);
  EXPECT_TRUE(looksScaledFrom(frame, kRight, {cursorBox(cursor_)}));
  EXPECT_TRUE(log_.waitForLine(startedLine("B", 480, 540))) << log_.text();
}

// Frames come when this monitor's picture changes: the pointer moving on the
// other one brings none, coming onto this one brings one.
TEST_F(TwoMonitors, ThePointerOnTheOtherMonitorBringsNoFrames) {
  x_->warpPointer(300, 500);  // on A only
  FrameRecorder& frames = capture(static_cast<int32_t>(x_->atom("B")), 0, 0);
  ASSERT_TRUE(frames.waitForCount(1)) << lastError();
  for (const int y : {100, 700, 900}) x_->warpPointer(400, y);
  EXPECT_FALSE(waitUntil([&] { return frames.count() > 1; }, std::chrono::milliseconds(330)))
      << "a frame for a pointer on the other monitor";
  x_->warpPointer(1500, 600);
  ASSERT_TRUE(frames.waitForCount(2)) << lastError();
  const CursorImage onB = x_->cursor();
  EXPECT_TRUE(showsCursor(frames.latest(), onB, kRight.x, kRight.y));
}

// Pixels of `frame` that differ from the screen's `area` as the server holds
// it now, or whose alpha is not 0xff; -1 when the sizes differ.
int differencesFromScreen(XClient& x, const Frame& frame, Rect area) {
  int width = 0, height = 0;
  const std::vector<uint8_t> screen = x.screenPixels(width, height);
  if (frame.width != area.width || frame.height != area.height) return -1;
  int count = 0;
  for (int y = 0; y < area.height; ++y) {
    for (int x0 = 0; x0 < area.width; ++x0) {
      const uint8_t* f = frame.at(x0, y);
      const uint8_t* s = &screen[(static_cast<size_t>(area.y + y) * width + area.x + x0) * 4];
      count += f[0] != s[0] || f[1] != s[1] || f[2] != s[2] || f[3] != 0xff;
    }
  }
  return count;
}

// A monitor away from the screen's corner, its changes in rows the other one
// shares: a change on the other monitor alone brings no frame, and each frame
// after a change on this one, across the two or not, is this monitor's part
// of the screen.
TEST_F(TwoMonitors, ChangesAcrossTheOtherMonitorShowOnlyWhereThisOneIs) {
  x_->warpPointer(300, 500);  // on A, and left there
  FrameRecorder& frames = capture(static_cast<int32_t>(x_->atom("B")), 0, 0);
  ASSERT_TRUE(frames.waitForCount(1)) << lastError();
  for (const int y : {40, 400, 1000}) x_->showBlock({100, y, 300, 60}, 0x3366ccu);
  EXPECT_FALSE(waitUntil([&] { return frames.count() > 1; }, std::chrono::milliseconds(330)))
      << "a frame for a change on the other monitor";
  const Rect blocks[] = {
      {1200, 300, 80, 40},   // inside B
      {900, 700, 200, 30},   // across both
      {0, 1050, 1920, 30},   // the whole width, B's last rows
      {1800, 0, 120, 1080},  // every row of B, at its right edge
      {100, 500, 200, 200},  // A again, and B as it was
  };
  uint32_t colour = 0x204060u;
  for (const Rect& block : blocks) {
    x_->showBlock(block, colour += 0x101010u);
    const bool shown = waitUntil(
        [&] { return differencesFromScreen(*x_, frames.latest(), kRight) == 0; });
    EXPECT_TRUE(shown) << "block at " << block.x << "," << block.y << ": "
                       << differencesFromScreen(*x_, frames.latest(), kRight)
                       << " pixels differ from the screen";
  }
}

// One stream after the other on the same process: the second start is not
// disturbed by what is left of the first.
TEST_F(TwoMonitors, SwitchingMonitorsAfterAStop) {
  FrameRecorder& left = capture(static_cast<int32_t>(x_->atom("A")), 0, 0);
  ASSERT_TRUE(left.waitForCount(1)) << lastError();
  OVC_StopCapture();
  EXPECT_FALSE(OVC_IsCapturing());

  FrameRecorder& right = capture(static_cast<int32_t>(x_->atom("B")), 0, 0);
  ASSERT_TRUE(right.waitForCount(1)) << lastError();
  const Frame frame = right.latest();
  ASSERT_EQ(frame.width, kRight.width);
  EXPECT_TRUE(matchesPicture(frame, kRight.x, kRight.y, {cursorBox(cursor_, kRight.x, kRight.y)}));
  EXPECT_TRUE(log_.waitForLine("[OrvantaCapture] Previous capture stopped")) << log_.text();
  EXPECT_TRUE(log_.waitForLine(startedLine("B", 960, 1080))) << log_.text();
}

}  // namespace
}  // namespace ovc::x11test
