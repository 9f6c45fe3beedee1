#pragma once

#include <cstdint>

#include "platform/runtime/background_task.h"

namespace ovc {

// Brings up a stream for an accepted start and publishes it when the start is
// still current; a stale start's stream is stopped again without a word. Ends
// with a platform::ErrorException only when nothing was published.
platform::Async<void> startCaptureInternal(int32_t displayID, int32_t targetMaxWidth,
                                           int32_t targetMaxHeight, int32_t fps,
                                           uint64_t generation);

}  // namespace ovc
