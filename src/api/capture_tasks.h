#pragma once

#include <cstdint>
#include <memory>

#include "platform/service/stream.h"

namespace ovc {

// Background tasks; launching returns at once and nothing ever waits for them.
// A start task that cannot be launched ends its start as failed at once; a stop
// task that cannot be launched is logged, and the stream is released.
void launchStartTask(int32_t displayID, int32_t targetMaxWidth, int32_t targetMaxHeight,
                     int32_t fps, uint64_t generation) noexcept;
void launchStopTask(std::shared_ptr<platform::Stream> stream) noexcept;

}  // namespace ovc
