#pragma once

// The shared library captured for real: a private Xvfb per test, the painter's
// picture on it, and the host's side through the four public functions only.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "OrvantaCapture.h"
#include "frame_recorder.h"
#include "log_capture.h"
#include "picture_checks.h"
#include "private_display.h"
#include "test_client.h"
#include "test_picture.h"
#include "wait_until.h"

namespace ovc::x11test {

using namespace x11support;

class X11CaptureTest : public ::testing::Test {
 protected:
  // A private screen of this size with the painter on it; DISPLAY names it.
  void startScreen(int width, int height, std::vector<std::string> painterArgs = {});
  void TearDown() override;

  // Starts a capture into a new recorder.
  FrameRecorder& capture(int32_t displayID, int32_t maxWidth, int32_t maxHeight, int32_t fps = 30);

  LogCapture log_;
  std::unique_ptr<paint::PrivateDisplay> display_;
  std::unique_ptr<XClient> x_;
};

}  // namespace ovc::x11test
