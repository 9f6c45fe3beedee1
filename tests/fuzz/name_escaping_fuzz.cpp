// Names from a display server escaped for messages: whatever the bytes, the
// result stands on one line and holds no control character.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/runtime/name_escaping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string escaped = ovc::platform::escapeName(
      std::string_view(reinterpret_cast<const char*>(data), size));
  for (const char c : escaped) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) __builtin_trap();
  }
  // C1 controls (U+0080..U+009F, UTF-8 C2 80..C2 9F) are written out too.
  for (size_t i = 0; i + 1 < escaped.size(); ++i) {
    const auto lead = static_cast<unsigned char>(escaped[i]);
    const auto next = static_cast<unsigned char>(escaped[i + 1]);
    if (lead == 0xc2 && next >= 0x80 && next <= 0x9f) __builtin_trap();
  }
  return 0;
}
