#pragma once

// Helpers for tests that drive the library through its four C functions.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "OrvantaCapture.h"
#include "fake_service.h"
#include "platform/service/stream.h"
#include "wait_until.h"

namespace ovc::test {

// The text OVC_GetLastError returns, its block released.
std::string lastErrorText();

// For conditions that nothing signals, such as fields of the capture state.
using x11support::waitUntil;

// Ends what a test left running: stops the capture, answers every held call,
// waits until no task and no answer of the fake is left, then resets the fake
// and the capture state to what a fresh process has. False when the work did
// not end within `limit`.
bool settleLibrary(std::chrono::milliseconds limit = kWaitLimit);

// A copy of the capture state, taken under its lock.
struct StateSnapshot {
  const platform::Stream* stream = nullptr;
  const void* output = nullptr;
  const void* queue = nullptr;
  bool isCapturing = false;
  bool isStarting = false;
  OVC_FrameCallback callback = nullptr;
  void* userData = nullptr;
  std::string lastError;
  uint64_t generation = 0;
};
StateSnapshot stateSnapshot();
void setGeneration(uint64_t generation);

// Records the frames handed to OVC_FrameCallback. Start a capture with
// FrameLog::callback and the log's address as the user pointer.
class FrameLog {
 public:
  struct Frame {
    int32_t width = 0;
    int32_t height = 0;
    const uint8_t* baseAddress = nullptr;
    int32_t bytesPerRow = 0;
    void* userData = nullptr;
  };

  static void callback(int32_t width, int32_t height, const uint8_t* baseAddress,
                       int32_t bytesPerRow, void* userData);

  // Runs inside the callback, on the stream's queue, before the frame is recorded.
  void setHook(std::function<void(const Frame&)> hook);

  std::vector<Frame> frames() const;
  size_t count() const;
  bool waitForCount(size_t count, std::chrono::milliseconds limit = kWaitLimit) const;

 private:
  void add(const Frame& frame);

  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::function<void(const Frame&)> hook_;
  std::vector<Frame> frames_;
};

}  // namespace ovc::test
