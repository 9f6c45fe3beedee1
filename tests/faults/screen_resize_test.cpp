// The screen changes its mode while it is being captured, down and back up:
// the frames keep the size the capture started with, show the new geometry
// scaled to it, and still come through shared memory.

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "OrvantaCapture.h"
#include "frame_recorder.h"
#include "log_capture.h"
#include "painted_screen.h"
#include "picture_checks.h"
#include "private_display.h"
#include "process_probe.h"
#include "run_command.h"
#include "test_client.h"
#include "test_picture.h"
#include "wait_until.h"

namespace ovc::faults {
namespace {

using namespace x11support;

constexpr int kWidth = 1600;  // the painter's window covers this much at every mode
constexpr int kHeight = 1200;

// Every case stops its capture at the end and sees what the library logged.
template <class Param>
class CaptureCase : public ::testing::TestWithParam<Param> {
 protected:
  void TearDown() override { OVC_StopCapture(); }

  LogCapture log_;
};

struct Resize {
  const char* name;
  int maxWidth, maxHeight;      // the start's bounds
  int frameWidth, frameHeight;  // the size that follows from them
  int modeWidth, modeHeight;    // the mode switched to and back from
  friend void PrintTo(const Resize& r, std::ostream* out) { *out << r.name; }
};

using ScreenResized = CaptureCase<Resize>;

INSTANTIATE_TEST_SUITE_P(
    Modes, ScreenResized,
    ::testing::Values(Resize{"Unbounded", 0, 0, kWidth, kHeight, 1024, 768},
                      Resize{"Bounded", 800, 800, 800, 600, 1024, 768},
                      // The frames keep their aspect ratio; the new mode is stretched to it.
                      Resize{"BoundedOtherAspect", 800, 800, 800, 600, 1280, 720}),
    [](const auto& info) { return std::string(info.param.name); });

size_t pageRounded(int width, int height) {
  return (static_cast<size_t>(width) * height * 4 + 4095) / 4096 * 4096;
}

std::string sizes(const std::vector<size_t>& bytes) {
  std::string text;
  for (const size_t b : bytes) text += " " + std::to_string(b);
  return text.empty() ? " none" : text;
}

TEST_P(ScreenResized, FramesKeepTheirSizeAndSharedMemory) {
  const Resize r = GetParam();
  paint::PrivateDisplay display(painted(kWidth, kHeight, {"--animate"}));
  setenv("DISPLAY", display.name().c_str(), 1);
  XClient x(display.name());
  const std::string mode = std::to_string(r.modeWidth) + "x" + std::to_string(r.modeHeight);
  const std::string w = std::to_string(r.modeWidth), h = std::to_string(r.modeHeight);
  ASSERT_TRUE(xrandr(display.name(), {"--newmode", mode, "60", w, w, w, w, h, h, h, h}));
  ASSERT_TRUE(xrandr(display.name(), {"--addmode", "screen", mode}));

  // The square's row stays where the painter put it; the pointer sits in it,
  // inside the screen at both sizes.
  const Rect band{0, kHeight / 2 - paint::kSquareSize / 2, kWidth, paint::kSquareSize};
  x.warpPointer(40, kHeight / 2);
  const std::vector<Rect> moving = {band, x.cursorBox()};
  const auto showsScreen = [&](int width, int height) {
    return [&, width, height](const Frame& f) {
      if (f.width == width && f.height == height) return bool(matchesPicture(f, 0, 0, moving));
      return bool(looksScaledFrom(f, Rect{0, 0, width, height}, moving));
    };
  };
  const auto whyNot = [&](FrameRecorder& frames, int width, int height) {
    const Frame f = frames.latest();
    return std::string(f.width == width && f.height == height
                           ? matchesPicture(f, 0, 0, moving).message()
                           : looksScaledFrom(f, Rect{0, 0, width, height}, moving).message()) +
           "; last error: " + lastError();
  };

  FrameRecorder& frames = FrameRecorder::make();
  frames.expectSize(r.frameWidth, r.frameHeight);
  OVC_StartCapture(0, r.maxWidth, r.maxHeight, 15, &FrameRecorder::onFrame, &frames);
  ASSERT_TRUE(frames.waitForFrame(showsScreen(kWidth, kHeight))) << whyNot(frames, kWidth, kHeight);

  ASSERT_TRUE(xrandr(display.name(), {"--output", "screen", "--mode", mode, "--fb", mode}));
  ASSERT_TRUE(frames.waitForFrame(showsScreen(r.modeWidth, r.modeHeight)))
      << whyNot(frames, r.modeWidth, r.modeHeight);
  // The monitor at its new size is read into a segment of that size.
  const SharedMappings resized = sharedMappings();
  EXPECT_NE(std::count(resized.memfdFrames.begin(), resized.memfdFrames.end(),
                       pageRounded(r.modeWidth, r.modeHeight)),
            0)
      << "memfd frames of" << sizes(resized.memfdFrames) << " bytes";

  const std::string full = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  ASSERT_TRUE(xrandr(display.name(), {"--output", "screen", "--mode", full, "--fb", full}));
  ASSERT_TRUE(frames.waitForFrame(showsScreen(kWidth, kHeight))) << whyNot(frames, kWidth, kHeight);
  const uint64_t seen = frames.count();
  EXPECT_TRUE(frames.waitForCount(seen + 3)) << lastError();

  EXPECT_EQ(frames.firstFault(), "");
  EXPECT_TRUE(OVC_IsCapturing());
  EXPECT_EQ(lastError(), "");
  EXPECT_EQ(log_.text().find("Stream stopped with error"), std::string::npos) << log_.text();
  // Back at the first size: the frames, and the monitor too when they are
  // scaled, in memfd segments; the segment of the other mode is gone again.
  const SharedMappings back = sharedMappings();
  const size_t frameBytes = pageRounded(r.frameWidth, r.frameHeight);
  const size_t monitorBytes = pageRounded(kWidth, kHeight);
  const auto count = [&](size_t bytes) {
    return std::count(back.memfdFrames.begin(), back.memfdFrames.end(), bytes);
  };
  EXPECT_TRUE(back.sysvSegments.empty());
  EXPECT_GT(count(frameBytes), 0) << sizes(back.memfdFrames);
  if (frameBytes != monitorBytes) {
    EXPECT_EQ(count(monitorBytes), 1) << sizes(back.memfdFrames);
  }
  EXPECT_EQ(count(frameBytes) + (frameBytes != monitorBytes ? count(monitorBytes) : 0),
            static_cast<ptrdiff_t>(back.memfdFrames.size()))
      << "memfd frames of" << sizes(back.memfdFrames) << " bytes";
}

// A monitor of its own that the screen shrinks away from: RandR neither moves
// nor clips it, so it lies wholly outside the screen, with nothing to grab,
// until the screen grows back.
struct Outside {
  const char* name;
  bool growsBack;
  friend void PrintTo(const Outside& o, std::ostream* out) { *out << o.name; }
};

using MonitorOutsideTheScreen = CaptureCase<Outside>;

INSTANTIATE_TEST_SUITE_P(Spells, MonitorOutsideTheScreen,
                         ::testing::Values(Outside{"ForAMoment", true}, Outside{"ForGood", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// How long the screen stays too small in the passing case: many frame
// intervals, well short of what a capture must ride out.
constexpr auto kOutsideFor = 500ms;

TEST_P(MonitorOutsideTheScreen, GrabsAreRetriedOnSharedMemoryUntilItIsPlainlyGone) {
  const Outside o = GetParam();
  paint::PrivateDisplay display(painted(kWidth, kHeight, {"--animate"}));
  setenv("DISPLAY", display.name().c_str(), 1);
  XClient x(display.name());
  ASSERT_TRUE(xrandr(display.name(), {"--newmode", "small", "60", "1024", "1024", "1024", "1024",
                                      "768", "768", "768", "768"}));
  ASSERT_TRUE(xrandr(display.name(), {"--addmode", "screen", "small"}));
  const Rect area{1100, 800, 400, 300};  // right of and below 1024 x 768
  ASSERT_TRUE(
      xrandr(display.name(), {"--setmonitor", "faults-corner", "400/106x300/79+1100+800", "none"}));

  x.warpPointer(640, kHeight / 2);
  const Rect band{0, kHeight / 2 - paint::kSquareSize / 2 - area.y, area.width, paint::kSquareSize};
  const Rect pointer = x.cursorBox();
  const std::vector<Rect> moving = {
      band, Rect{pointer.x - area.x, pointer.y - area.y, pointer.width, pointer.height}};
  const auto showsMonitor = [&](const Frame& f) {
    return bool(matchesPicture(f, area.x, area.y, moving));
  };

  FrameRecorder& frames = FrameRecorder::make();
  frames.expectSize(area.width, area.height);
  OVC_StartCapture(static_cast<int32_t>(x.atom("faults-corner")), 0, 0, 30, &FrameRecorder::onFrame,
                   &frames);
  ASSERT_TRUE(frames.waitForFrame(showsMonitor))
      << matchesPicture(frames.latest(), area.x, area.y, moving).message() << "; " << lastError();

  ASSERT_TRUE(
      xrandr(display.name(), {"--output", "screen", "--mode", "small", "--fb", "1024x768"}));
  if (!o.growsBack) {
    ASSERT_TRUE(waitUntil([] { return !OVC_IsCapturing(); }));
    const std::string error = lastError();
    EXPECT_NE(error.find("\"faults-corner\""), std::string::npos) << error;
    EXPECT_NE(error.find("outside the X screen"), std::string::npos) << error;
    EXPECT_EQ(log_.waitForLineAfter("[OrvantaCapture] Stream stopped with error: "), error)
        << log_.text();
    return;
  }
  EXPECT_FALSE(waitUntil([] { return !OVC_IsCapturing(); }, kOutsideFor))
      << "gave up on a monitor outside the screen for a moment: " << lastError();
  const std::string full = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  ASSERT_TRUE(xrandr(display.name(), {"--output", "screen", "--mode", full, "--fb", full}));
  ASSERT_TRUE(frames.waitForFrame(showsMonitor))
      << matchesPicture(frames.latest(), area.x, area.y, moving).message() << "; " << lastError();
  // Nothing moves on this monitor but the pointer, brought onto it: frames go on.
  const uint64_t seen = frames.count();
  x.warpPointer(area.x + 50, area.y + 50);
  EXPECT_TRUE(frames.waitForCount(seen + 1)) << lastError();

  EXPECT_EQ(frames.firstFault(), "");
  EXPECT_EQ(lastError(), "");
  EXPECT_EQ(log_.text().find("Stream stopped with error"), std::string::npos) << log_.text();
  // The frames are still the segments the server writes into.
  const SharedMappings mappings = sharedMappings();
  EXPECT_TRUE(mappings.sysvSegments.empty());
  EXPECT_FALSE(mappings.memfdFrames.empty());
  EXPECT_EQ(std::count(mappings.memfdFrames.begin(), mappings.memfdFrames.end(),
                       pageRounded(area.width, area.height)),
            static_cast<ptrdiff_t>(mappings.memfdFrames.size()))
      << "memfd frames of" << sizes(mappings.memfdFrames) << " bytes";
}

}  // namespace
}  // namespace ovc::faults

namespace ovc::faults {
namespace {

using namespace x11support;

// A monitor that reaches past the screen's edges, from the start or once the
// screen has shrunk: its frames show the part on the screen where it lies in
// the monitor, and black where the screen has no pixels.
struct PartlyOutside {
  const char* name;
  Rect monitor;       // on the 1600 x 1200 screen
  bool shrinkScreen;  // to 1024 x 768 once the first frames have come
  Rect visible;       // the part on the screen, in the frame's coordinates
  friend void PrintTo(const PartlyOutside& p, std::ostream* out) { *out << p.name; }
};

using MonitorPartlyOutsideTheScreen = CaptureCase<PartlyOutside>;

INSTANTIATE_TEST_SUITE_P(
    Places, MonitorPartlyOutsideTheScreen,
    ::testing::Values(
        PartlyOutside{"AboveAndLeft", {-400, -300, 800, 600}, false, {400, 300, 400, 300}},
        PartlyOutside{"BelowAndRight", {1200, 900, 800, 600}, false, {0, 0, 400, 300}},
        PartlyOutside{"ScreenShrunk", {600, 400, 800, 600}, true, {0, 0, 424, 368}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every pixel outside `visible` is opaque black.
::testing::AssertionResult blackAround(const Frame& f, Rect visible) {
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      const uint8_t* p = f.at(x, y);
      if (!visible.contains(x, y) && (p[0] || p[1] || p[2] || p[3] != 0xff)) {
        return ::testing::AssertionFailure()
               << "(" << x << "," << y << ") is not black, outside " << visible.width << "x"
               << visible.height << "+" << visible.x << "+" << visible.y;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

TEST_P(MonitorPartlyOutsideTheScreen, FramesShowThePartOnTheScreen) {
  const PartlyOutside p = GetParam();
  paint::PrivateDisplay display(painted(kWidth, kHeight, {"--animate"}));
  setenv("DISPLAY", display.name().c_str(), 1);
  XClient x(display.name());
  ASSERT_TRUE(xrandr(display.name(), {"--newmode", "small", "60", "1024", "1024", "1024", "1024",
                                      "768", "768", "768", "768"}));
  ASSERT_TRUE(xrandr(display.name(), {"--addmode", "screen", "small"}));
  const Rect& m = p.monitor;
  ASSERT_TRUE(xrandr(display.name(), {"--setmonitor", "faults-astride",
                                      std::to_string(m.width) + "/200x" + std::to_string(m.height) +
                                          "/150+" + std::to_string(m.x) + "+" + std::to_string(m.y),
                                      "none"}));

  // The pointer on the screen, in no frame; the square's band skipped where it crosses.
  x.warpPointer(10, 10);
  const Rect pointer = x.cursorBox();
  std::vector<Rect> moving = {
      Rect{0, kHeight / 2 - paint::kSquareSize / 2 - m.y, m.width, paint::kSquareSize},
      Rect{pointer.x - m.x, pointer.y - m.y, pointer.width, pointer.height}};
  // Only the visible part is the picture; the rest is black.
  const auto checkPart = [&](const Frame& f, Rect visible) {
    std::vector<Rect> skip = moving;
    skip.push_back(Rect{0, 0, f.width, visible.y});
    skip.push_back(Rect{0, visible.y + visible.height, f.width, f.height});
    skip.push_back(Rect{0, 0, visible.x, f.height});
    skip.push_back(Rect{visible.x + visible.width, 0, f.width, f.height});
    const ::testing::AssertionResult picture = matchesPicture(f, m.x, m.y, skip);
    return picture ? blackAround(f, visible) : picture;
  };
  const auto showsPart = [&](Rect visible) {
    return [&, visible](const Frame& f) { return bool(checkPart(f, visible)); };
  };

  FrameRecorder& frames = FrameRecorder::make();
  frames.expectSize(m.width, m.height);
  OVC_StartCapture(static_cast<int32_t>(x.atom("faults-astride")), 0, 0, 30,
                   &FrameRecorder::onFrame, &frames);
  if (p.shrinkScreen) {
    ASSERT_TRUE(frames.waitForFrame(showsPart(Rect{0, 0, m.width, m.height})))
        << checkPart(frames.latest(), Rect{0, 0, m.width, m.height}).message() << "; "
        << lastError();
    ASSERT_TRUE(
        xrandr(display.name(), {"--output", "screen", "--mode", "small", "--fb", "1024x768"}));
  }
  ASSERT_TRUE(frames.waitForFrame(showsPart(p.visible)))
      << checkPart(frames.latest(), p.visible).message() << "; " << lastError();
  // The square may cross no visible row: the pointer brought onto the visible
  // part changes it, which brings a frame that is still right.
  const uint64_t seen = frames.count();
  x.warpPointer(m.x + p.visible.x + 40, m.y + p.visible.y + 40);
  const Rect moved = x.cursorBox();
  moving.push_back(Rect{moved.x - m.x, moved.y - m.y, moved.width, moved.height});
  EXPECT_TRUE(frames.waitForCount(seen + 1)) << lastError();
  EXPECT_TRUE(checkPart(frames.latest(), p.visible));
  EXPECT_EQ(frames.firstFault(), "");
  EXPECT_TRUE(OVC_IsCapturing());
  EXPECT_EQ(lastError(), "");
  EXPECT_EQ(log_.text().find("Stream stopped with error"), std::string::npos) << log_.text();
}

}  // namespace
}  // namespace ovc::faults
