#pragma once

// The shared library captured for real: a private Xvfb per test, the painter's
// picture on it, and the host's side through the four public functions only.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OrvantaCapture.h"
#include "private_display.h"
#include "test_picture.h"

namespace ovc::x11test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: the suite also runs under the sanitizers on two cores.
inline constexpr auto kTimeout = 20s;

// A frame as the host received it, rows packed (4 * width bytes each).
struct Frame {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bytesPerRow = 0;  // as delivered
  std::vector<uint8_t> bgra;

  const uint8_t* at(int x, int y) const {
    return bgra.data() + (static_cast<size_t>(y) * width + x) * 4;
  }
};

// Copies every frame inside the callback, where alone the pixels are valid.
// Never destroyed: a frame already under way may still arrive after a stop.
class FrameRecorder {
 public:
  static FrameRecorder& make();  // a new one, kept for the rest of the process
  static void onFrame(int32_t width, int32_t height, const uint8_t* base, int32_t bytesPerRow,
                      void* self);

  uint64_t count() const;
  // True once `n` frames have arrived; false when the deadline passed first or
  // the capture is over (OVC_IsCapturing false) without them.
  bool waitForCount(uint64_t n, std::chrono::milliseconds timeout = kTimeout) const;
  Frame latest() const;
  // The first frame, from now on, for which `accept` holds.
  std::optional<Frame> waitForFrame(const std::function<bool(const Frame&)>& accept,
                                    std::chrono::milliseconds timeout = kTimeout) const;
  // A description of the first frame whose arguments broke the interface
  // (null base, stride below 4 * width, a size of 0), empty when none did.
  std::string badArguments() const;

 private:
  FrameRecorder() = default;

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  uint64_t count_ = 0;
  Frame latest_;
  std::string badArguments_;
};

// The cursor as XFixes shows it: premultiplied ARGB, its top left corner at
// (x - xhot, y - yhot).
struct CursorImage {
  int x = 0, y = 0, xhot = 0, yhot = 0, width = 0, height = 0;
  std::vector<uint32_t> argb;

  int left() const { return x - xhot; }
  int top() const { return y - yhot; }
  bool covers(int px, int py) const {
    return px >= left() && px < left() + width && py >= top() && py < top() + height;
  }
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool contains(int px, int py) const {
    return px >= x && px < x + width && py >= y && py < y + height;
  }
};

// The test's own client of the private server.
class XClient {
 public:
  explicit XClient(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  void warpPointer(int x, int y);  // returns once the server has moved it
  uint32_t atom(const std::string& name);
  CursorImage cursor();
  // Adds or replaces a RandR monitor; `onScreenOutput` gives it the output
  // "screen" (which takes that output's automatic monitor away).
  void setMonitor(const std::string& name, Rect area, bool primary, bool onScreenOutput);

 private:
  std::string display_;
  xcb_connection_t* c_;
  xcb_window_t root_;
};

// Pixels of `frame` that differ from the picture at (x + dx, y + dy), outside
// the `skip` boxes (frame coordinates), and pixels whose alpha is not 0xff anywhere.
::testing::AssertionResult matchesPicture(const Frame& frame, int dx, int dy,
                                          const std::vector<Rect>& skip);

// Every pixel of the cursor's box in `frame` (which shows the screen from
// (dx, dy)) is the cursor blended over the picture, within 1 per channel, and
// the cursor changes at least one of them.
::testing::AssertionResult showsCursor(const Frame& frame, const CursorImage& cursor, int dx = 0,
                                       int dy = 0);

// `frame` is the screen area `source` scaled down: at sample points away from
// tile edges it has the colour of the source position it maps to, give or take
// the filter; every pixel is opaque. Samples near `skip` (screen coordinates,
// the cursor) are left out.
::testing::AssertionResult looksScaledFrom(const Frame& frame, Rect source,
                                           std::optional<Rect> skip);

// The cursor's box in the coordinates of a frame that shows the screen from (dx, dy).
Rect cursorBox(const CursorImage& cursor, int dx = 0, int dy = 0);

std::string lastError();  // OVC_GetLastError, released

// Polls `condition` until it holds or the deadline passes; for state that
// offers nothing to wait on (OVC_IsCapturing, the log).
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = kTimeout);

// fd 2 of the test process into memory, so that the library's log lines can
// be read back; the text goes on to the real stderr at the end.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string text() const;
  bool waitForLine(const std::string& line, std::chrono::milliseconds timeout = kTimeout) const;
  bool hasLine(const std::string& line) const;
  // The rest of the first line that starts with `prefix`.
  std::optional<std::string> lineAfter(const std::string& prefix) const;

 private:
  int fd_ = -1;
  int saved_ = -1;
};

class X11CaptureTest : public ::testing::Test {
 protected:
  // A private screen of this size with the painter on it; DISPLAY names it.
  void startScreen(int width, int height, std::vector<std::string> painterArgs = {});
  void TearDown() override;

  // Starts a capture into a new recorder.
  FrameRecorder& capture(int32_t displayID, int32_t maxWidth, int32_t maxHeight,
                         int32_t fps = 30);

  StderrCapture log_;
  std::unique_ptr<paint::PrivateDisplay> display_;
  std::unique_ptr<XClient> x_;
};

}  // namespace ovc::x11test
