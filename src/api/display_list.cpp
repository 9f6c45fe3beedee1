// OVC_ListDisplays: the service's display list, copied into the host's array.
// It never takes the state's lock: listing is no part of a capture.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>

#include "OrvantaCapture.h"
#include "platform/runtime/error.h"
#include "state/capture_state.h"
#include "stream/library_errors.h"
#include "stream/service_operations.h"

namespace ovc {
namespace {

// Below the promised 2 s, with room for the copy and a busy machine.
constexpr std::chrono::milliseconds kListLimit{1500};

// Copies `text` into `size` bytes at `out`, NUL-terminated; a text that does
// not fit is cut before the UTF-8 sequence that would not fit whole.
void copyText(const std::string& text, char* out, size_t size) noexcept {
  if (!out || size == 0) return;
  size_t length = std::min(text.size(), size - 1);
  if (length < text.size()) {
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  }
  std::memcpy(out, text.data(), length);
  out[length] = '\0';
}

int32_t toInt32(int64_t value) noexcept {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

void describeDisplay(const platform::Display& display, OVC_DisplayInfo& info) noexcept {
  info.displayID = static_cast<int32_t>(display.displayID);
  info.x = toInt32(display.originX);
  info.y = toInt32(display.originY);
  info.width = toInt32(display.width);
  info.height = toInt32(display.height);
  info.isPrimary = display.isPrimary ? 1 : 0;
  copyText(display.name, info.name, sizeof info.name);
}

int32_t fail(const std::string& text, char* errorText, int32_t errorTextSize) noexcept {
  copyText(text, errorText, errorTextSize > 0 ? static_cast<size_t>(errorTextSize) : 0);
  return -1;
}

int32_t listDisplays(OVC_DisplayInfo* displays, int32_t capacity, int32_t* listKind,
                     char* errorText, int32_t errorTextSize) {
  if (capacity < 0)
    return fail("OVC_ListDisplays: capacity is negative (" + std::to_string(capacity) + ")",
                errorText, errorTextSize);
  if (!displays && capacity > 0)
    return fail("OVC_ListDisplays: displays is NULL but capacity is " + std::to_string(capacity),
                errorText, errorTextSize);
  // A forked child has none of the threads that would answer.
  if (inForkedChild()) {
    return fail(platform::describe(forkedChildError()), errorText, errorTextSize);
  }
  DisplayListAnswer answer = listDisplaysWithin(kListLimit);
  if (answer.error) return fail(platform::describe(*answer.error), errorText, errorTextSize);
  const auto& list = answer.list.displays;
  const size_t filled = std::min(list.size(), static_cast<size_t>(capacity));
  for (size_t i = 0; i < filled; ++i) {
    OVC_DisplayInfo info{};
    if (list[i]) describeDisplay(*list[i], info);
    displays[i] = info;
  }
  if (listKind) *listKind = answer.list.grantedOnly ? OVC_DISPLAYS_GRANTED : OVC_DISPLAYS_ALL;
  return static_cast<int32_t>(std::min<size_t>(list.size(), std::numeric_limits<int32_t>::max()));
}

}  // namespace
}  // namespace ovc

extern "C" OVC_API int32_t OVC_ListDisplays(OVC_DisplayInfo* displays, int32_t capacity,
                                            int32_t* listKind, char* errorText,
                                            int32_t errorTextSize) {
  try {
    return ovc::listDisplays(displays, capacity, listKind, errorText, errorTextSize);
  } catch (...) {
    return ovc::fail(ovc::platform::kOutOfMemoryText, errorText, errorTextSize);
  }
}
