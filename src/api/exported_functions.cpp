// The four exported C functions. They touch the state under the lock and hand
// all real work to background tasks.
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "OrvantaCapture.h"
#include "api/capture_tasks.h"
#include "output/capture_output.h"
#include "state/capture_state.h"

namespace ovc {
namespace {

constexpr const char* kAlreadyRunning = "capture already running";

bool startCapture(int32_t displayID, int32_t targetMaxWidth, int32_t targetMaxHeight, int32_t fps,
                  OVC_FrameCallback callback, void* userData) {
  // Made before the lock, so that a refusal cannot fail halfway for want of memory.
  std::string refusal = platform::textOrOutOfMemory([] { return std::string(kAlreadyRunning); });
  uint64_t generation = 0;
  {
    platform::LockGuard guard(stateLock());
    CaptureState& s = state();
    if (s.isCapturing || s.isStarting) {
      s.lastError = std::move(refusal);
      return true;
    }
    generation = advanceGeneration(s);
    s.isStarting = true;
    s.callback = callback;
    s.userData = userData;
    s.lastError.clear();
  }
  launchStartTask(displayID, targetMaxWidth, targetMaxHeight, fps, generation);
  return true;
}

void stopCapture() {
  std::shared_ptr<platform::Stream> stream;
  // Released after the lock, so that no service object is torn down while it is held.
  std::shared_ptr<CaptureOutput> output;
  std::shared_ptr<platform::SerialQueue> queue;
  {
    platform::LockGuard guard(stateLock());
    CaptureState& s = state();
    advanceGeneration(s);
    stream = std::exchange(s.stream, nullptr);
    output = std::exchange(s.output, nullptr);
    queue = std::exchange(s.queue, nullptr);
    s.isCapturing = false;
    s.isStarting = false;
    s.callback = nullptr;
    s.userData = nullptr;
  }
  launchStopTask(std::move(stream));
}

bool isCapturing() {
  platform::LockGuard guard(stateLock());
  const CaptureState& s = state();
  return s.isCapturing || s.isStarting;
}

const char* lastError() {
  std::string text;
  {
    platform::LockGuard guard(stateLock());
    text = state().lastError;
  }
  return strdup(text.c_str());
}

}  // namespace
}  // namespace ovc

// Nothing may throw across the C boundary: a failure to make the lock or the
// state on first use (no memory) would otherwise end the host.
extern "C" {

OVC_API bool OVC_StartCapture(int32_t displayID, int32_t targetMaxWidth, int32_t targetMaxHeight,
                              int32_t fps, OVC_FrameCallback callback, void* userDataPtr) {
  try {
    return ovc::startCapture(displayID, targetMaxWidth, targetMaxHeight, fps, callback,
                             userDataPtr);
  } catch (...) {
    return true;
  }
}

OVC_API void OVC_StopCapture(void) {
  try {
    ovc::stopCapture();
  } catch (...) {
  }
}

OVC_API bool OVC_IsCapturing(void) {
  try {
    return ovc::isCapturing();
  } catch (...) {
    return false;  // the state could not even be made: nothing runs
  }
}

OVC_API const char* OVC_GetLastError(void) {
  try {
    return ovc::lastError();
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
