#pragma once

#include <cstdint>
#include <memory>

#include "platform/stream.h"

namespace ovc {

// Background tasks; launching returns at once and nothing ever waits for them.
void launchStartTask(int32_t displayID, int32_t targetMaxWidth, int32_t targetMaxHeight,
                     int32_t fps, uint64_t generation);
void launchStopTask(std::shared_ptr<platform::Stream> stream);

}  // namespace ovc
