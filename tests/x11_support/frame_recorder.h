#pragma once

// The host's side of the library: every frame copied out of the callback, and
// the last error.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wait_until.h"

namespace ovc::x11support {

// A frame as the host received it, rows packed (4 * width bytes each).
struct Frame {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bytesPerRow = 0;                        // as delivered
  std::chrono::steady_clock::time_point arrival;  // when the callback began
  std::vector<uint8_t> bgra;

  const uint8_t* at(int x, int y) const {
    return bgra.data() + (static_cast<size_t>(y) * width + x) * 4;
  }
};

// Copies every frame inside the callback, where alone its pixels are valid,
// row by row by bytesPerRow. Never destroyed: a frame already under way may
// still arrive after a stop.
class FrameRecorder {
 public:
  static FrameRecorder& make();  // a new one, kept for the rest of the process
  static void onFrame(int32_t width, int32_t height, const uint8_t* base, int32_t bytesPerRow,
                      void* self);

  // Every frame from now on must have this size.
  void expectSize(int width, int height);
  // Runs `check` on every frame from now on, inside the callback; the first
  // non-empty answer becomes the first fault.
  void checkEach(std::function<std::string(const Frame&)> check);

  uint64_t count() const;
  // True once `n` frames in all have arrived; false at the deadline, or when
  // the capture is over (OVC_IsCapturing false) without them.
  bool waitForCount(uint64_t n, std::chrono::milliseconds timeout = kTimeout) const;
  // The first frame for which `accept` holds, from the last one received on;
  // nothing at the deadline or once the capture is over.
  std::optional<Frame> waitForFrame(const std::function<bool(const Frame&)>& accept,
                                    std::chrono::milliseconds timeout = kTimeout) const;
  Frame latest() const;
  // When each frame so far arrived, stamped in the callback: a rate read from
  // these does not depend on when the test's own thread gets to look.
  std::vector<std::chrono::steady_clock::time_point> arrivals() const;
  // The first frame that broke the interface (null base, stride below
  // 4 * width, a size of 0), had another size than expected or failed the
  // check, described; empty when none did.
  std::string firstFault() const;

 private:
  FrameRecorder() = default;

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  uint64_t count_ = 0;
  int expectedWidth_ = 0, expectedHeight_ = 0;
  std::function<std::string(const Frame&)> check_;
  Frame latest_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  std::string firstFault_;
};

std::string lastError();  // OVC_GetLastError, released

// Whether the first `gaps` + 1 (20 or more) of `arrivals` keep to `fps`;
// empty when they do, else what they did. Slots lie on a grid, so two frames may come closer
// than an interval, and a host that is late gets the few frames its queue
// holds at once: only the span of many frames tells the rate.
std::string rateFault(const std::vector<std::chrono::steady_clock::time_point>& arrivals, int gaps,
                      int fps);

}  // namespace ovc::x11support
