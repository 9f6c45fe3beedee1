#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "frame.h"
#include "raw_writer.h"

namespace ovc::grab {

// What the frame callback has seen so far.
struct FrameCounts {
  int64_t received = 0;  // delivered frames, dropped ones included
  int64_t kept = 0;      // counted towards --frames: written, or kept as the last frame
  int64_t dropped = 0;   // refused by a full output queue
  int32_t width = 0;     // of the latest frame, as delivered
  int32_t height = 0;
  std::optional<Clock::time_point> first;
  std::optional<Clock::time_point> second;
  std::optional<Clock::time_point> last;
};

// The user data of the frame callback. The callback only copies and counts
// under the mutex; the main thread waits here for frames or a stop request.
class FrameSink {
 public:
  struct Settings {
    bool keepLastFrame = false;
    RawWriter* raw = nullptr;           // receives every frame when set
    std::optional<int64_t> frameLimit;  // later frames are ignored
  };

  explicit FrameSink(Settings settings) : settings_(settings) {}

  // The OVC_FrameCallback; `self` is the FrameSink.
  static void onFrame(int32_t width, int32_t height, const uint8_t* base, int32_t bytesPerRow,
                      void* self);

  // Returns at the deadline, after a stop request, once the frame limit is
  // reached, or (the first time after it came) with the first frame.
  FrameCounts waitUntil(Clock::time_point deadline);
  FrameCounts counts() const;

  // Wakes waitUntil for good; callable from any thread.
  void requestStop();

  // Ends delivery: callbacks from now on do nothing (one may still come after
  // the capture was stopped). Returns the last frame when it was kept.
  Frame close();

 private:
  void deliver(int32_t width, int32_t height, const uint8_t* base, int32_t bytesPerRow);
  bool limitReached() const {
    return settings_.frameLimit && counts_.kept >= *settings_.frameLimit;
  }

  const Settings settings_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  FrameCounts counts_;
  Frame lastFrame_;
  bool firstFrameSeen_ = false;  // by waitUntil
  bool stopRequested_ = false;
  bool closed_ = false;
};

}  // namespace ovc::grab
