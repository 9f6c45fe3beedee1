// The exported C functions of a capture. They make one transition of the state each and
// hand all real work to background tasks.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "OrvantaCapture.h"
#include "api/capture_tasks.h"
#include "state/capture_state.h"
#include "stream/library_errors.h"

namespace ovc {
namespace {

constexpr const char* kAlreadyRunning = "capture already running";

bool startCapture(int32_t displayID, int32_t targetMaxWidth, int32_t targetMaxHeight, int32_t fps,
                  OVC_FrameCallback callback, void* userData) {
  if (inForkedChild()) {
    refuseInForkedChild(platform::describe(forkedChildError()));
    return true;
  }
  // Made before the lock, so that a refusal cannot fail halfway for want of memory.
  std::string refusal = platform::textOrOutOfMemory([] { return std::string(kAlreadyRunning); });
  const std::optional<uint64_t> generation = requestStart(callback, userData, std::move(refusal));
  if (generation) launchStartTask(displayID, targetMaxWidth, targetMaxHeight, fps, *generation);
  return true;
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
    // A forked child's state claims no capture, and its stop task would wait
    // for threads that are not there.
    if (ovc::inForkedChild()) return;
    ovc::launchStopTask(ovc::stopCapture());
  } catch (...) {
  }
}

OVC_API bool OVC_IsCapturing(void) {
  try {
    return ovc::isStartingOrCapturing();
  } catch (...) {
    return false;  // the state could not even be made: nothing runs
  }
}

OVC_API const char* OVC_GetLastError(void) {
  try {
    return strdup(ovc::lastErrorCopy().c_str());
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
