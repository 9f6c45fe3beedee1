// The monitor being captured goes away while the server stays: the stream
// stops with an error that says so, and the host sees the capture over.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "OrvantaCapture.h"
#include "frame_recorder.h"
#include "log_capture.h"
#include "painted_screen.h"
#include "picture_checks.h"
#include "private_display.h"
#include "run_command.h"
#include "test_client.h"
#include "test_picture.h"
#include "wait_until.h"

namespace ovc::faults {
namespace {

using namespace x11support;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 720;

struct Removal {
  const char* name;
  const char* monitor;  // captured by the atom of this name
  Rect area;
  std::vector<std::string> add;     // xrandr arguments that make the monitor, if needed
  std::vector<std::string> remove;  // xrandr arguments that take it away
  friend void PrintTo(const Removal& r, std::ostream* out) { *out << r.name; }
};

class MonitorRemoved : public ::testing::TestWithParam<Removal> {
 protected:
  void TearDown() override { OVC_StopCapture(); }

  LogCapture log_;
};

INSTANTIATE_TEST_SUITE_P(
    Ways, MonitorRemoved,
    ::testing::Values(
        // A monitor of its own beside the output's; no RandR event says it went.
        Removal{"DeletedMonitor",
                "faults-side",
                {600, 200, 400, 300},
                {"--setmonitor", "faults-side", "400/106x300/79+600+200", "none"},
                {"--delmonitor", "faults-side"}},
        // The output's own monitor, with the output switched off; the screen
        // keeps its size.
        Removal{"OutputSwitchedOff",
                "screen",
                {0, 0, kScreenWidth, kScreenHeight},
                {},
                {"--output", "screen", "--off", "--fb", "1280x720"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(MonitorRemoved, StreamStopsSayingTheDisplayWasRemoved) {
  const Removal removal = GetParam();
  paint::PrivateDisplay display(painted(kScreenWidth, kScreenHeight, {"--animate"}));
  setenv("DISPLAY", display.name().c_str(), 1);
  XClient x(display.name());
  if (!removal.add.empty()) {
    ASSERT_TRUE(xrandr(display.name(), removal.add));
  }
  const std::vector<std::string> monitors = x.monitors();
  ASSERT_NE(std::find(monitors.begin(), monitors.end(), removal.monitor), monitors.end());
  const uint32_t id = x.atom(removal.monitor);

  FrameRecorder& frames = FrameRecorder::make();
  frames.expectSize(removal.area.width, removal.area.height);
  OVC_StartCapture(static_cast<int32_t>(id), 0, 0, 30, &FrameRecorder::onFrame, &frames);
  ASSERT_TRUE(frames.waitForCount(3)) << lastError();
  // Its own part of the screen, not the first display's: the id was found.
  EXPECT_EQ(frames.firstFault(), "");
  const Frame frame = frames.latest();
  const Rect band{0, kScreenHeight / 2 - paint::kSquareSize / 2 - removal.area.y,
                  removal.area.width, paint::kSquareSize};
  const Rect cursor = x.cursorBox();
  EXPECT_TRUE(matchesPicture(frame, removal.area.x, removal.area.y,
                             {band, Rect{cursor.x - removal.area.x, cursor.y - removal.area.y,
                                         cursor.width, cursor.height}}));

  ASSERT_TRUE(xrandr(display.name(), removal.remove));
  ASSERT_TRUE(waitUntil([] { return !OVC_IsCapturing(); })) << "still capturing a removed monitor";
  const std::string error = lastError();
  EXPECT_NE(error.find("\"" + std::string(removal.monitor) + "\""), std::string::npos) << error;
  EXPECT_NE(error.find("removed"), std::string::npos) << error;
  EXPECT_EQ(log_.waitForLineAfter("[OrvantaCapture] Stream stopped with error: "), error)
      << log_.text();
  EXPECT_EQ(frames.firstFault(), "");
}

}  // namespace
}  // namespace ovc::faults

namespace ovc::faults {
namespace {

using namespace x11support;

// Any client may name a monitor: here with a newline that would begin a log
// line of the library's own, and an escape sequence that colours a terminal.
// The error and the log line built from it carry the name written out.
TEST(MonitorWithAForgedName, ErrorAndLogShowTheNameOnOneLine) {
  LogCapture log;
  const std::string forged = "[OrvantaCapture] Capture started display=1, 1x1, fps=30";
  const std::string name = "side\n" + forged + "\x1b[31m";
  paint::PrivateDisplay display(painted(kScreenWidth, kScreenHeight));
  setenv("DISPLAY", display.name().c_str(), 1);
  XClient x(display.name());
  ASSERT_TRUE(xrandr(display.name(), {"--setmonitor", name, "400/106x300/79+600+200", "none"}));

  FrameRecorder& frames = FrameRecorder::make();
  OVC_StartCapture(static_cast<int32_t>(x.atom(name)), 0, 0, 30, &FrameRecorder::onFrame, &frames);
  ASSERT_TRUE(frames.waitForCount(1)) << lastError();
  ASSERT_TRUE(xrandr(display.name(), {"--delmonitor", name}));
  ASSERT_TRUE(waitUntil([] { return !OVC_IsCapturing(); })) << "still capturing a removed monitor";
  OVC_StopCapture();

  const std::string error = lastError();
  EXPECT_NE(error.find("The display \"side\\n" + forged + "\\e[31m\""), std::string::npos) << error;
  EXPECT_EQ(log.waitForLineAfter("[OrvantaCapture] Stream stopped with error: "), error)
      << log.text();
  EXPECT_EQ(log.countStartingWith(forged), 0) << log.text();
  EXPECT_EQ(log.text().find('\x1b'), std::string::npos) << log.text();
}

}  // namespace
}  // namespace ovc::faults
