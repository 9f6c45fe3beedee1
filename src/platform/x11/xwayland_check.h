#pragma once

// A rootless XWayland (X clients as windows of a Wayland desktop) keeps no
// picture in its root window: MIT-SHM reads black there and GetImage fails.
// Such a server is refused with an error that points to the portal, instead
// of streaming black; a rootful XWayland (one window holding a whole X
// desktop) has a real root window and is captured as any X server.

#include <xcb/xcb.h>

#include <string>
#include <vector>

#include "platform/runtime/error.h"

namespace ovc::platform::x11 {

// The error for a rootless XWayland, told by its monitors' names (XWAYLAND…)
// and a root window that refuses GetImage with BadMatch; nothing otherwise.
// Costs one round trip, only on XWayland.
[[nodiscard]] OptionalError refuseRootlessXwayland(xcb_connection_t* connection,
                                                   const xcb_screen_t* screen,
                                                   const std::vector<std::string>& monitorNames,
                                                   const std::string& displayName);

}  // namespace ovc::platform::x11
