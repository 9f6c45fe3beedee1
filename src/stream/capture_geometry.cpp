/*
 * Turns the numbers of a start request into usable ones: which display, what output size, what
 * frame rate. The functions share no state and report no errors; values out of range are replaced.
 */
#include "stream/capture_geometry.h"

namespace ovc {

std::shared_ptr<const platform::Display> findDisplay(
    int32_t displayID, const std::vector<std::shared_ptr<const platform::Display>>& displays) {
  // Tested before the cast below, which would turn -1 into 4294967295, a possible id.
  if (displayID <= 0) return nullptr;
  for (const auto& display : displays) {
    if (display->displayID == static_cast<uint32_t>(displayID)) return display;
  }
  return nullptr;
}

std::shared_ptr<const platform::Display> selectDisplay(
    int32_t displayID, const std::vector<std::shared_ptr<const platform::Display>>& displays) {
  if (auto match = findDisplay(displayID, displays)) return match;
  return displays.empty() ? nullptr : displays.front();
}

namespace {

// limit / dimension * other, in doubles, truncated toward zero, at least 1.
int64_t scaledOther(int32_t limit, int64_t dimension, int64_t other) {
  // The dimension is at least 1 here, since fitOutputSize raises both sides first.
  const double factor = static_cast<double>(limit) / static_cast<double>(dimension);
  const auto scaled = static_cast<int64_t>(factor * static_cast<double>(other));
  return scaled < 1 ? 1 : scaled;
}

}  // namespace

OutputSize fitOutputSize(int64_t displayWidth, int64_t displayHeight, int32_t targetMaxWidth,
                         int32_t targetMaxHeight) {
  OutputSize size{displayWidth >= 2 ? displayWidth : 1, displayHeight >= 2 ? displayHeight : 1};
  if (targetMaxWidth > 0 && size.width > targetMaxWidth) {
    // The height is computed before the width is overwritten, as the factor needs the old width.
    // For 3840x2160 limited to 1920x540, this step gives 1920x1080 and the next 960x540.
    size.height = scaledOther(targetMaxWidth, size.width, size.height);
    size.width = targetMaxWidth;
  }
  if (targetMaxHeight > 0 && size.height > targetMaxHeight) {
    size.width = scaledOther(targetMaxHeight, size.height, size.width);
    size.height = targetMaxHeight;
  }
  return size;
}

int32_t clampFrameRate(int32_t fps) {
  const int32_t rate = fps >= 2 ? fps : 1;
  return rate < 30 ? rate : 30;
}

}  // namespace ovc
