#pragma once

#include <string>
#include <utility>

#include "platform/runtime/error.h"

namespace ovc {

// The errors the library makes itself; everything else is the service's own.
inline constexpr const char* kLibraryErrorDomain = "OrvantaCapture";

inline platform::Error noDisplayError() { return {kLibraryErrorDomain, 1, "No display found"}; }

inline platform::Error noContentError() {
  return {kLibraryErrorDomain, 2,
          "The screen capture service returned neither displays nor an error"};
}

// Code 3 named a refused output without a reason, which a stream can no longer give.
inline platform::Error noStreamError() {
  return {kLibraryErrorDomain, 4, "The screen capture service could not create a stream"};
}

inline platform::Error listTimeoutError() {
  return {kLibraryErrorDomain, 6,
          "The screen capture service did not list the displays in time (1.5 s)"};
}

// A child of fork() has none of the library's threads: nothing can run there.
inline platform::Error forkedChildError() {
  return {kLibraryErrorDomain, 7,
          "No capture in a child of fork(): the library's threads stayed in the parent "
          "(start it in the parent, or in a program the child runs with exec)"};
}

// Anything but an Error that escapes a sequence (out of memory, no thread).
inline platform::Error internalError(std::string what) {
  return {kLibraryErrorDomain, 5, std::move(what)};
}

}  // namespace ovc
