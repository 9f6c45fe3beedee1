#pragma once

// A connection to the X server named by DISPLAY, and the small helpers every
// X11 file uses: replies that free themselves and error values that say what
// went wrong in words.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/error.h"

namespace ovc::platform::x11 {

inline constexpr const char* kErrorDomain = "OrvantaCapture.X11";

enum class ErrorCode : int64_t {
  cannotConnect = 1,       // no DISPLAY, nothing answered, bad screen
  connectionLost = 2,      // the X server went away while capturing
  unsupportedPixels = 3,   // the screen's pixel layout is not 32-bit BGRA
  displayGone = 4,         // the captured monitor no longer exists
  requestFailed = 5,       // the X server refused a request
  invalidUse = 6,          // the stream was used out of order
  rootlessXwayland = 7,    // the server is a rootless XWayland: its root window is empty
};

inline Error x11Error(ErrorCode code, std::string message) {
  return Error{kErrorDomain, static_cast<int64_t>(code), std::move(message)};
}

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
// XCB replies and errors are malloc'ed; this frees them on every path.
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

struct Disconnect {
  void operator()(xcb_connection_t* c) const noexcept { xcb_disconnect(c); }
};
using ConnectionPtr = std::unique_ptr<xcb_connection_t, Disconnect>;

struct Connection {
  ConnectionPtr connection;
  const xcb_screen_t* screen = nullptr;  // the screen DISPLAY names; owned by the connection
};

// Connects through DISPLAY. On failure `error` says which DISPLAY and why.
Connection connectToDisplay(OptionalError& error);

// DISPLAY as the user set it, for messages: "DISPLAY=:1" or "DISPLAY is not set".
std::string displayForMessages();

// What a broken connection means, from xcb_connection_has_error's code.
std::string connectionFailure(int code);

// The error for a connection that broke after it was made.
Error connectionLost(xcb_connection_t* connection);

// "<what> failed: BadMatch (request 73.4)" for an X protocol error.
std::string requestFailure(const char* what, const xcb_generic_error_t& error);

}  // namespace ovc::platform::x11
