#include "platform/x11/cursor_overlay.h"

#include <xcb/xfixes.h>

#include "platform/x11/x11_connection.h"

namespace ovc::platform::x11 {

CursorOverlay::CursorOverlay(xcb_connection_t* connection) : connection_(connection) {
  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(connection, &xcb_xfixes_id);
  if (!xfixes || !xfixes->present) return;
  // The server answers XFixes requests only after the version is agreed.
  Reply<xcb_xfixes_query_version_reply_t> version(xcb_xfixes_query_version_reply(
      connection, xcb_xfixes_query_version(connection, 4, 0), nullptr));
  available_ = version && version->major_version >= 1;
}

void CursorOverlay::request() {
  if (available_ && !pending_) pending_ = xcb_xfixes_get_cursor_image(connection_).sequence;
}

void CursorOverlay::collect() {
  if (!pending_) return;
  xcb_generic_error_t* e = nullptr;
  Reply<xcb_xfixes_get_cursor_image_reply_t> reply(xcb_xfixes_get_cursor_image_reply(
      connection_, xcb_xfixes_get_cursor_image_cookie_t{pending_}, &e));
  Reply<xcb_generic_error_t> error(e);
  pending_ = 0;
  visible_ = false;
  if (!reply) return;
  const int length = xcb_xfixes_get_cursor_image_cursor_image_length(reply.get());
  const int count = reply->width * reply->height;
  if (count == 0 || length < count) return;
  x_ = reply->x;
  y_ = reply->y;
  if (!cached_ || reply->cursor_serial != serial_) {
    const uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
    pixels_.assign(image, image + count);
    width_ = reply->width;
    height_ = reply->height;
    xhot_ = reply->xhot;
    yhot_ = reply->yhot;
    serial_ = reply->cursor_serial;
    cached_ = true;
  }
  visible_ = true;
}

void CursorOverlay::draw(frames::FrameView frame, const Monitor& monitor) const {
  if (!visible_) return;
  frames::compositeOver(frame, frames::ArgbImage{pixels_.data(), width_, height_},
                x_ - xhot_ - monitor.x, y_ - yhot_ - monitor.y);
}

}  // namespace ovc::platform::x11
