/*
 * Gives a test its own X server, a client on it and captures into recorders: startScreen points
 * DISPLAY at the new server before a capture starts, and TearDown stops capturing before the
 * client, then the server, go away.
 */
#include "x11_capture_fixture.h"

#include <cstdlib>
#include <utility>

#include "painted_screen.h"

namespace ovc::x11test {

void X11CaptureTest::startScreen(int width, int height, std::vector<std::string> painterArgs) {
  display_ = std::make_unique<paint::PrivateDisplay>(
      painted(width, height, std::move(painterArgs)));
  setenv("DISPLAY", display_->name().c_str(), 1);
  x_ = std::make_unique<XClient>(display_->name());
}

void X11CaptureTest::TearDown() {
  OVC_StopCapture();
  x_.reset();
  display_.reset();
}

FrameRecorder& X11CaptureTest::capture(int32_t displayID, int32_t maxWidth, int32_t maxHeight,
                                       int32_t fps) {
  FrameRecorder& recorder = FrameRecorder::make();
  OVC_StartCapture(displayID, maxWidth, maxHeight, fps, &FrameRecorder::onFrame, &recorder);
  return recorder;
}

}  // namespace ovc::x11test
