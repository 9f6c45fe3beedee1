#pragma once

#include <memory>

#include "platform/runtime/background_task.h"
#include "platform/service/stream.h"

namespace ovc {

// Stops a stream taken out of the state (or nothing) and logs the outcome. Never fails.
platform::Async<void> stopCaptureInternal(std::shared_ptr<platform::Stream> stream);

}  // namespace ovc
