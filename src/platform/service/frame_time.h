#pragma once

#include <cstdint>

namespace ovc::platform {

// A time as a rational number of seconds: value / timescale.
struct FrameTime {
  int64_t value = 0;
  int32_t timescale = 0;
};

constexpr FrameTime makeFrameTime(int64_t value, int32_t timescale) { return {value, timescale}; }

}  // namespace ovc::platform
