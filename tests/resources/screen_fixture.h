#pragma once

// A private Xvfb with the painter animating on it, named by DISPLAY for the
// library, and the test's stderr (the library's log) held for counting.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "OrvantaCapture.h"
#include "private_display.h"
#include "process_probe.h"

namespace ovc::resources {

class ScreenTest : public ::testing::Test {
 protected:
  void startScreen(int width, int height) {
    paint::PrivateDisplayOptions options;
    options.width = width;
    options.height = height;
    options.painter = OVC_PAINT_PATH;
    options.painterArgs = {"--animate"};  // something new in every frame
    display_ = std::make_unique<paint::PrivateDisplay>(options);
    setenv("DISPLAY", display_->name().c_str(), 1);
  }

  void TearDown() override {
    OVC_StopCapture();
    if (HasFailure()) log_.replayOnClose();
  }

  StderrLog log_;
  std::unique_ptr<paint::PrivateDisplay> display_;
};

inline std::string lastError() {
  const char* text = OVC_GetLastError();
  std::string copy = text ? text : "(null)";
  std::free(const_cast<char*>(text));
  return copy;
}

}  // namespace ovc::resources
