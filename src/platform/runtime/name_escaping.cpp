#include "platform/runtime/name_escaping.h"

#include <cstdint>
#include <cstdio>

namespace ovc::platform {
namespace {

void appendHex(std::string& out, const char* prefix, unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%s%02x", prefix, value);
  out += text;
}

bool continuation(uint8_t byte) { return (byte & 0xc0) == 0x80; }

// The length of the valid UTF-8 sequence of more than one byte at the start of
// `s`, or 0. Overlong forms, surrogates and code points above U+10FFFF are not
// valid.
size_t sequenceLength(std::string_view s) {
  const auto at = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t lead = at(0);
  size_t length = 0;
  uint8_t low = 0x80, high = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (s.size() < length || at(1) < low || at(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!continuation(at(i))) return 0;
  }
  return length;
}

}  // namespace

std::string escapeName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const auto byte = static_cast<uint8_t>(name[i]);
    if (byte >= 0x80) {
      const size_t length = sequenceLength(name.substr(i));
      if (length == 0) {
        appendHex(out, "\\x", byte);
        ++i;
      } else if (length == 2 && byte == 0xc2 && static_cast<uint8_t>(name[i + 1]) < 0xa0) {
        // U+0080 to U+009F: C1 controls, which some terminals obey.
        appendHex(out, "\\u00", static_cast<uint8_t>(name[i + 1]));
        i += 2;
      } else {
        out.append(name.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (byte) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0x1b: out += "\\e"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          appendHex(out, "\\x", byte);
        } else {
          out += static_cast<char>(byte);
        }
    }
    ++i;
  }
  return out;
}

}  // namespace ovc::platform
