#pragma once

// A private Xvfb with the painter animating on it, named by DISPLAY for the
// library, and the test's stderr (the library's log) held for counting.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "OrvantaCapture.h"
#include "frame_recorder.h"
#include "log_capture.h"
#include "painted_screen.h"
#include "private_display.h"

namespace ovc::resources {

using namespace x11support;

class ScreenTest : public ::testing::Test {
 protected:
  void startScreen(int width, int height) {
    // Animated: something new in every frame.
    display_ = std::make_unique<paint::PrivateDisplay>(painted(width, height, {"--animate"}));
    setenv("DISPLAY", display_->name().c_str(), 1);
  }

  void TearDown() override {
    OVC_StopCapture();
    if (HasFailure()) log_.replayOnClose();
  }

  LogCapture log_{LogCapture::Replay::whenAsked};
  std::unique_ptr<paint::PrivateDisplay> display_;
};

}  // namespace ovc::resources
