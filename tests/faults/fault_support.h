#pragma once

// What the fault tests share: a host's frame recorder, the library's log read
// back through a pipe, an X server the test can reach over TCP, a small client
// of its own for atoms, the pointer and xrandr, and the process's mappings.

#include <gtest/gtest.h>
#include <sys/types.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ovc::faults {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: the suite also runs under the sanitizers on two cores.
inline constexpr auto kTimeout = 20s;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool contains(int px, int py) const {
    return px >= x && px < x + width && py >= y && py < y + height;
  }
  // This box grown by `margin` on every side.
  Rect grown(int margin) const {
    return Rect{x - margin, y - margin, width + 2 * margin, height + 2 * margin};
  }
};

// A frame as the host received it, rows packed (4 * width bytes each).
struct Frame {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> bgra;
  const uint8_t* at(int x, int y) const {
    return bgra.data() + (static_cast<size_t>(y) * width + x) * 4;
  }
};

// Copies every frame inside the callback, where alone its pixels are valid.
// A size given to expectSize() is checked on every frame from then on. Never
// destroyed: a frame already under way may still arrive after a stop.
class FrameRecorder {
 public:
  static FrameRecorder& make();
  static void onFrame(int32_t width, int32_t height, const uint8_t* base, int32_t bytesPerRow,
                      void* self);

  void expectSize(int width, int height);
  // Runs `check` on every frame from now on, inside the callback; the first
  // non-empty answer becomes the first fault.
  void checkEach(std::function<std::string(const Frame&)> check);
  uint64_t count() const;
  // True once `n` frames in all have arrived; false at the deadline, or when
  // the capture is over without them.
  bool waitForCount(uint64_t n, std::chrono::milliseconds timeout = kTimeout) const;
  // The first frame from now on for which `accept` holds; nothing at the
  // deadline or once the capture is over.
  std::optional<Frame> waitForFrame(const std::function<bool(const Frame&)>& accept,
                                    std::chrono::milliseconds timeout = kTimeout) const;
  Frame latest() const;
  // The first frame that broke the interface, had another size than expected
  // or failed the check, described; empty when none did.
  std::string firstFault() const;

 private:
  FrameRecorder() = default;

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  uint64_t count_ = 0;
  int expectedWidth_ = 0, expectedHeight_ = 0;
  std::function<std::string(const Frame&)> check_;
  Frame latest_;
  std::string firstFault_;
};

// fd 2 into a pipe that a thread drains, so that the library's log lines can
// be read back as they come; the text goes on to the real stderr at the end.
class LogPipe {
 public:
  LogPipe();
  ~LogPipe();
  LogPipe(const LogPipe&) = delete;
  LogPipe& operator=(const LogPipe&) = delete;

  std::string text() const;
  // The rest of the first whole line starting with `prefix`, once there is one.
  std::optional<std::string> waitForLine(const std::string& prefix,
                                         std::chrono::milliseconds timeout = kTimeout) const;

 private:
  void drain();
  std::optional<std::string> lineLocked(const std::string& prefix) const;

  int read_ = -1, saved_ = -1, stop_ = -1;
  mutable std::mutex mutex_;
  mutable std::condition_variable grew_;
  std::string text_;
  std::thread reader_;
};

// An Xvfb that also listens on TCP, with ovc-paint on it. For a server that
// needs to be reached only on its local socket, paint::PrivateDisplay does.
class TcpDisplay {
 public:
  TcpDisplay(int width, int height);
  ~TcpDisplay();
  TcpDisplay(const TcpDisplay&) = delete;
  TcpDisplay& operator=(const TcpDisplay&) = delete;

  int number() const { return number_; }
  std::string localName() const { return ":" + std::to_string(number_); }
  std::string tcpName() const { return "127.0.0.1:" + std::to_string(number_); }

 private:
  int number_ = -1;
  pid_t server_ = -1;
  pid_t painter_ = -1;
  int painterStdout_ = -1;
};

// The test's own client of a server.
class XClient {
 public:
  explicit XClient(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  uint32_t atom(const std::string& name);
  void warpPointer(int x, int y);  // returns once the server has moved it
  // Where the cursor image lies on the screen (XFixes).
  Rect cursorBox();
  // The names of the RandR monitors the server reports as active.
  std::vector<std::string> monitors();

 private:
  xcb_connection_t* c_;
  xcb_window_t root_;
};

// A child process run to its end: stdout and stderr together, and how it ended.
struct Finished {
  bool exited = false;  // false: killed by a signal, or killed at the deadline
  int status = -1;      // the exit status when it exited
  std::string output;
};
Finished runToEnd(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = kTimeout,
                  const std::vector<std::string>& extraEnvironment = {});

// Runs xrandr on `display` with `arguments`; a failure carries its words.
::testing::AssertionResult xrandr(const std::string& display,
                                  const std::vector<std::string>& arguments);

// Pixels of `frame` that differ from the painted picture at (x + dx, y + dy),
// outside the `skip` boxes (frame coordinates); and pixels that are not opaque.
::testing::AssertionResult matchesPicture(const Frame& frame, int dx, int dy,
                                          const std::vector<Rect>& skip);

// `frame` shows the screen area `source` stretched to the frame's size: at
// sample points clear of tile edges and of the `skip` boxes (screen
// coordinates) every channel has the picture's value at the source point,
// within the filter's reach. Checks at least 100 points.
::testing::AssertionResult showsScaled(const Frame& frame, Rect source,
                                       const std::vector<Rect>& skip);

// Shared mappings of this process, as /proc/self/maps lists them.
struct SharedMappings {
  std::vector<size_t> memfdFrames;  // sizes of "/memfd:orvanta-capture-frame" mappings
  std::vector<int> sysvSegments;    // ids of "SYSV" mappings
};
SharedMappings sharedMappings();

// The mode of System V segment `id` as /proc/sysvipc/shm shows it (with
// SHM_DEST once removed); nothing when it is not listed.
std::optional<unsigned> sysvMode(int id);

std::string lastError();  // OVC_GetLastError, released

// Polls `condition` until it holds or the deadline passes: for state that
// offers nothing to wait on (OVC_IsCapturing, the server's monitors).
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = kTimeout);

}  // namespace ovc::faults
