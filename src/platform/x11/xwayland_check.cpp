/*
 * Decides from monitor names, then from a one-pixel read of the root window, whether to turn a
 * server away before capture starts.
 */
#include "platform/x11/xwayland_check.h"

#include <algorithm>

#include "platform/x11/x11_connection.h"

namespace ovc::platform::x11 {
namespace {

constexpr uint8_t kBadMatch = 8;

// Searching from position 0 only makes this a prefix test: "XWAYLAND0" matches, "my-XWAYLAND0"
// does not.
bool namedByXwayland(const std::string& name) { return name.rfind("XWAYLAND", 0) == 0; }

}  // namespace

OptionalError refuseRootlessXwayland(xcb_connection_t* connection, const xcb_screen_t* screen,
                                     const std::vector<std::string>& monitorNames,
                                     const std::string& displayName) {
  // Names come first because they cost no request; an empty list also ends here, with no error.
  if (std::none_of(monitorNames.begin(), monitorNames.end(), namedByXwayland)) return {};
  xcb_generic_error_t* e = nullptr;
  // Waits for the server's answer; one pixel is enough, since only the error matters.
  Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
      connection,
      xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, 1, 1, ~0u), &e));
  // XCB allocates the error and leaves freeing it to the caller.
  Reply<xcb_generic_error_t> error(e);
  // Anything but BadMatch (a picture, or a broken connection) is left to the
  // capture itself.
  if (!error || error->error_code != kBadMatch) return {};
  return x11Error(ErrorCode::rootlessXwayland,
                  "The X server (" + displayForMessages(displayName) +
                      ") is a rootless XWayland, whose root window holds no picture: X11 capture "
                      "would give only black frames. On this Wayland desktop the screen is "
                      "captured through the desktop portal (xdg-desktop-portal's ScreenCast, "
                      "with WAYLAND_DISPLAY set)");
}

}  // namespace ovc::platform::x11
