#include "api/capture_tasks.h"

#include <exception>
#include <new>
#include <string>

#include "platform/runtime/log.h"
#include "state/capture_state.h"
#include "stream/library_errors.h"
#include "stream/start_sequence.h"
#include "stream/stop_sequence.h"

namespace ovc {
namespace {

// The text of whatever ended a start: the service's error, or the library's
// own for anything else that escaped (no memory, no thread), saying where.
std::string failureText(const std::exception_ptr& failure, const char* where) noexcept {
  return platform::textOrOutOfMemory([&] {
    try {
      std::rethrow_exception(failure);
    } catch (const platform::ErrorException& e) {
      return platform::describe(e.error());
    } catch (const std::bad_alloc&) {
      return platform::describe(internalError(std::string(where) + ": out of memory"));
    } catch (const std::exception& e) {
      return platform::describe(internalError(std::string(where) + ": " + e.what()));
    } catch (...) {
      return platform::describe(internalError(std::string(where) + ": unknown failure"));
    }
  });
}

// Records a failed start while it is still current; logs it in every case. It
// cannot fail itself: the text is made before the lock and only moved under it.
void handleStartFailure(uint64_t generation, const std::exception_ptr& failure,
                        const char* where) noexcept {
  const std::string text = failureText(failure, where);
  failStart(generation, platform::textOrOutOfMemory([&] { return text; }));
  platform::logLine("[OrvantaCapture] Start failed: ", text);
}

platform::DetachedTask startTask(int32_t displayID, int32_t targetMaxWidth, int32_t targetMaxHeight,
                                 int32_t fps, uint64_t generation) {
  std::exception_ptr failure;
  try {
    co_await startCaptureInternal(displayID, targetMaxWidth, targetMaxHeight, fps, generation);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  handleStartFailure(generation, failure, "The start failed");
}

void logStopFailure(const std::exception_ptr& failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    platform::logLine("[OrvantaCapture] Stop error: ", e.what());
  } catch (...) {
    platform::logLine("[OrvantaCapture] Stop error: ", "unknown failure");
  }
}

platform::DetachedTask stopTask(std::shared_ptr<platform::Stream> stream) {
  std::exception_ptr failure;
  try {
    co_await stopCaptureInternal(std::move(stream));
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  logStopFailure(failure);
}

}  // namespace

void launchStartTask(int32_t displayID, int32_t targetMaxWidth, int32_t targetMaxHeight,
                     int32_t fps, uint64_t generation) noexcept {
  try {
    startTask(displayID, targetMaxWidth, targetMaxHeight, fps, generation);
  } catch (...) {
    // The task could not even be launched (no memory, no thread): the start
    // still ends, honestly.
    handleStartFailure(generation, std::current_exception(), "The start task could not begin");
  }
}

void launchStopTask(std::shared_ptr<platform::Stream> stream) noexcept {
  try {
    stopTask(std::move(stream));
  } catch (...) {
    logStopFailure(std::current_exception());
  }
}

}  // namespace ovc
