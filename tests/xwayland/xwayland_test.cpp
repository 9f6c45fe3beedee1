// Capturing through X11 on XWayland. A rootless XWayland (X clients as
// windows of sway) would give only black: the start fails and says to use
// the portal. A rootful one (a whole X desktop in one Wayland window) is an
// X server like any other and is captured.

#include <OrvantaCapture.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "child_process.h"
#include "frame_recorder.h"
#include "log_capture.h"
#include "picture_checks.h"
#include "test_client.h"
#include "wayland_stack.h"

namespace ovc::xwaylandtest {
namespace {

using namespace x11support;
using waylandsupport::WaylandStack;
using waylandsupport::WaylandStackOptions;

class XwaylandTest : public ::testing::Test {
 protected:
  // sway's rootless Xwayland, with this process in its namespace as its user.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the namespaces of sway's Xwayland";
    WaylandStackOptions options;
    options.xwayland = true;
    stack_.emplace(options);
    stack_->enterNamespace();
    waylandsupport::becomeStackUser({OVC_PAINT_PATH});
  }

  void TearDown() override {
    if (OVC_IsCapturing()) OVC_StopCapture();
    if (painter_ > 0) paint::terminate(painter_);
    if (rootful_ > 0) paint::terminate(rootful_);
  }

  // A rootful Xwayland on sway (as large as sway's output), with ovc-paint
  // on it; returns its DISPLAY.
  std::string startRootful() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    paint::ChildSetup xwayland;
    xwayland.argv = {"Xwayland", "-displayfd", std::to_string(fds[1]), "-noreset"};
    xwayland.environment = environment();
    xwayland.keepFd = fds[1];
    rootful_ = paint::spawn(xwayland);
    close(fds[1]);
    const auto number = paint::readLine(fds[0], paint::Clock::now() + kTimeout);
    close(fds[0]);
    if (!number) throw std::runtime_error("the rootful Xwayland did not start");
    const std::string display = ":" + *number;

    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    paint::ChildSetup painter;
    painter.argv = {waylandsupport::stackProgram(OVC_PAINT_PATH)};
    painter.environment = environment();
    painter.environment.push_back("DISPLAY=" + display);
    painter.stdoutFd = ready[1];
    painter_ = paint::spawn(painter);
    close(ready[1]);
    const auto line = paint::readLine(ready[0], paint::Clock::now() + kTimeout);
    painterStdout_ = ready[0];  // kept open while the painter runs
    if (line != "ready") throw std::runtime_error("ovc-paint did not get ready on " + display);
    return display;
  }

  static std::vector<std::string> environment() {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    for (const char* name : {"WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    return env;
  }

  std::optional<WaylandStack> stack_;
  LogCapture log_{LogCapture::Replay::whenAsked};
  pid_t rootful_ = -1;
  pid_t painter_ = -1;
  int painterStdout_ = -1;
};

TEST_F(XwaylandTest, RootlessXwaylandIsRefusedWithTheReasonAndTheWayOut) {
  XClient x(":0");
  const std::vector<std::string> monitors = x.monitors();
  ASSERT_FALSE(monitors.empty());
  ASSERT_EQ(monitors.front().rfind("XWAYLAND", 0), 0u) << monitors.front();

  FrameRecorder& frames = FrameRecorder::make();
  ASSERT_TRUE(OVC_StartCapture(0, 0, 0, 30, FrameRecorder::onFrame, &frames));
  ASSERT_TRUE(waitUntil([] { return !OVC_IsCapturing(); }));
  const std::string error = lastError();
  EXPECT_NE(error.find("Error Domain=OrvantaCapture.X11 Code=7 "), std::string::npos) << error;
  EXPECT_NE(error.find("(DISPLAY=:0) is a rootless XWayland"), std::string::npos) << error;
  EXPECT_NE(error.find("desktop portal"), std::string::npos) << error;
  EXPECT_EQ(frames.count(), 0u);
  EXPECT_TRUE(log_.waitForLine("[OrvantaCapture] Start failed: " + error)) << log_.text();
}

TEST_F(XwaylandTest, RootfulXwaylandIsCapturedPixelForPixel) {
  const std::string display = startRootful();
  ASSERT_EQ(setenv("DISPLAY", display.c_str(), 1), 0);
  XClient x(display);
  // Named as a rootless one is: only its root window tells them apart.
  EXPECT_EQ(x.monitors(), std::vector<std::string>{"XWAYLAND0"});
  x.warpPointer(400, 300);
  const Rect cursor = x.cursorBox();

  FrameRecorder& frames = FrameRecorder::make();
  ASSERT_TRUE(OVC_StartCapture(0, 0, 0, 30, FrameRecorder::onFrame, &frames));
  ASSERT_TRUE(frames.waitForCount(1)) << lastError();
  const Frame frame = frames.latest();
  ASSERT_EQ(frame.width, 1920);
  ASSERT_EQ(frame.height, 1080);
  EXPECT_TRUE(matchesPicture(frame, 0, 0, {cursor.grown(2)}));
  EXPECT_EQ(lastError(), "");
}

}  // namespace
}  // namespace ovc::xwaylandtest
