#pragma once

#include <xcb/xcb.h>

#include "platform/runtime/error.h"

namespace ovc::platform::x11 {

// Frames are handed on as the server writes them, so its pixels must already be
// 32-bit BGRA in memory: a TrueColor root visual with masks ff0000/00ff00/0000ff,
// 32 bits per pixel, least significant byte first. Anything else is refused
// rather than guessed at.
[[nodiscard]] OptionalError checkPixelFormat(xcb_connection_t* connection,
                                             const xcb_screen_t* screen);

}  // namespace ovc::platform::x11
