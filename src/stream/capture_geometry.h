#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/service/content.h"

namespace ovc {

struct OutputSize {
  int64_t width = 1;
  int64_t height = 1;
  bool operator==(const OutputSize&) const = default;
};

// The display whose id equals a positive `displayID`, the first of equals;
// otherwise null (the caller falls back to the first display).
std::shared_ptr<const platform::Display> findDisplay(
    int32_t displayID, const std::vector<std::shared_ptr<const platform::Display>>& displays);

// The display to capture: the match of findDisplay, else the first one; null
// only for an empty list.
std::shared_ptr<const platform::Display> selectDisplay(
    int32_t displayID, const std::vector<std::shared_ptr<const platform::Display>>& displays);

// Scales a display's size down to the limits (0 or less: no limit), keeping the
// aspect ratio: the width limit first, then the height limit on its result, each
// as limit / dimension * other dimension in doubles, truncated, at least 1.
OutputSize fitOutputSize(int64_t displayWidth, int64_t displayHeight, int32_t targetMaxWidth,
                         int32_t targetMaxHeight);

// The frame rate bounded to 1..30.
int32_t clampFrameRate(int32_t fps);

}  // namespace ovc
