#include "api/capture_tasks.h"

#include <exception>
#include <string>

#include "platform/log.h"
#include "state/capture_state.h"
#include "stream/library_errors.h"
#include "stream/start_sequence.h"
#include "stream/stop_sequence.h"

namespace ovc {
namespace {

// Records a failed start while it is still current; logs it in every case.
void handleStartFailure(uint64_t generation, const platform::Error& error) {
  const std::string text = platform::describe(error);
  {
    platform::LockGuard guard(stateLock());
    CaptureState& s = state();
    if (s.generation == generation) {
      s.lastError = text;
      s.isCapturing = false;
      s.isStarting = false;
      s.callback = nullptr;
      s.userData = nullptr;
    }
  }
  platform::logLine("[OrvantaCapture] Start failed: " + text);
}

platform::DetachedTask startTask(int32_t displayID, int32_t targetMaxWidth,
                                 int32_t targetMaxHeight, int32_t fps, uint64_t generation) {
  platform::Error failure;
  try {
    co_await startCaptureInternal(displayID, targetMaxWidth, targetMaxHeight, fps, generation);
    co_return;
  } catch (const platform::ErrorException& e) {
    failure = e.error();
  } catch (const std::exception& e) {
    failure = internalError(e.what());
  } catch (...) {
    failure = internalError("unknown failure");
  }
  handleStartFailure(generation, failure);
}

platform::DetachedTask stopTask(std::shared_ptr<platform::Stream> stream) {
  try {
    co_await stopCaptureInternal(std::move(stream));
  } catch (const std::exception& e) {
    platform::logLine(std::string("[OrvantaCapture] Stop error: ") + e.what());
  }
}

}  // namespace

void launchStartTask(int32_t displayID, int32_t targetMaxWidth, int32_t targetMaxHeight,
                     int32_t fps, uint64_t generation) {
  try {
    startTask(displayID, targetMaxWidth, targetMaxHeight, fps, generation);
  } catch (const std::exception& e) {
    // The task could not even be launched (no memory): the start still ends, honestly.
    handleStartFailure(generation, internalError(e.what()));
  }
}

void launchStopTask(std::shared_ptr<platform::Stream> stream) {
  try {
    stopTask(std::move(stream));
  } catch (const std::exception& e) {
    platform::logLine(std::string("[OrvantaCapture] Stop error: ") + e.what());
  }
}

}  // namespace ovc
