#pragma once

// What the tests that drive the library through its C functions share.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "OrvantaCapture.h"
#include "capture_helpers.h"
#include "fake_service.h"
#include "log_capture.h"
#include "output/capture_output.h"
#include "settled_test.h"

namespace ovc::test {

inline const std::string kStoppedLine = "[OrvantaCapture] Previous capture stopped";
// A start on display 1 (1920x1080) without limits at 30 frames per second.
inline const std::string kStartedLine =
    "[OrvantaCapture] Capture started display=1, 1920x1080, fps=30";

inline platform::Error serviceError(int64_t code, std::string message) {
  return {"com.orvanta.test.ScreenCapture", code, std::move(message)};
}

inline std::string startFailedLine(const platform::Error& error) {
  return "[OrvantaCapture] Start failed: " + platform::describe(error);
}

inline std::string streamStoppedLine(const platform::Error& error) {
  return "[OrvantaCapture] Stream stopped with error: " + platform::describe(error);
}

inline void PrintTo(Operation operation, std::ostream* os) { *os << toString(operation); }

class CaptureTest : public SettledTest {
 protected:
  // A start on display 1 at its own size, 30 fps, frames to `log`.
  static void startDefault(FrameLog& log) {
    ASSERT_TRUE(OVC_StartCapture(1, 0, 0, 30, &FrameLog::callback, &log));
  }

  // A default start, waited for until it is published (the `nth` one of the test).
  void startCapturing(FrameLog& log, size_t nth = 1) {
    startDefault(log);
    ASSERT_TRUE(this->log.waitForLine(kStartedLine, nth));
  }
  void startCapturing() { startCapturing(frames); }

  // Log lines that begin with `prefix`.
  size_t linesStartingWith(const std::string& prefix) const {
    return static_cast<size_t>(log.countStartingWith(prefix));
  }

  // The generation the stream's CaptureOutput carries.
  uint64_t generationOfStream(size_t stream) const {
    const auto output = std::dynamic_pointer_cast<CaptureOutput>(fake.delegateOf(stream));
    EXPECT_NE(output, nullptr) << "stream " << stream << " has no CaptureOutput";
    return output ? output->generation() : ~uint64_t{0};
  }

  static std::shared_ptr<FakePixelBuffer> smallFrame() {
    return FakePixelBuffer::patterned(8, 4, 32);
  }

  FakeService& fake = fakeService();
  x11support::LogCapture log;
  FrameLog frames;
};

}  // namespace ovc::test
