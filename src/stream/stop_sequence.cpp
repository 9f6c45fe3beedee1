/*
 * Awaits the stop of the given stream and logs a service error instead of raising it. The closing
 * line is logged even after an error or for a null stream.
 */
#include "stream/stop_sequence.h"

#include "platform/runtime/log.h"
#include "stream/service_operations.h"

namespace ovc {

platform::Async<void> stopCaptureInternal(std::shared_ptr<platform::Stream> stream) {
  if (stream) {
    auto stopRequest = stopStream(std::move(stream));
    if (platform::OptionalError error = co_await stopRequest) {
      platform::logLine("[OrvantaCapture] Stop error: " + platform::describe(*error));
    }
  }
  platform::logLine("[OrvantaCapture] Previous capture stopped");
}

}  // namespace ovc
