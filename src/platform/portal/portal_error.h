#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/runtime/error.h"

namespace ovc::platform::portal {

inline constexpr const char* kErrorDomain = "OrvantaCapture.Portal";

enum class ErrorCode : int64_t {
  noPortal = 1,           // no desktop portal, or one without ScreenCast
  declined = 2,           // the user did not agree to share the screen
  portalFailed = 3,       // the portal answered with an error or a failure
  pipewireFailed = 4,     // PipeWire refused the stream or its frames
  unsupportedFrames = 5,  // the producer offers no frames this library can read
  streamEnded = 6,        // the cast ended while it was being captured
  invalidUse = 7,         // the stream was used out of order
};

inline Error portalError(ErrorCode code, std::string message) {
  return Error{kErrorDomain, static_cast<int64_t>(code), std::move(message)};
}

// What an errno value means, in words. GNU strerror_r, unlike strerror, is
// safe on the several threads PipeWire and GLib call us on.
inline std::string errnoText(int code) {
  char buffer[128];
  return strerror_r(code, buffer, sizeof buffer);
}

}  // namespace ovc::platform::portal
