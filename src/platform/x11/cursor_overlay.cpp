#include "platform/x11/cursor_overlay.h"

#include <xcb/xfixes.h>

#include <utility>

#include "platform/x11/server_replies.h"

namespace ovc::platform::x11 {

CursorOverlay::CursorOverlay(const Connection& x) : x_(x), motion_(x) {
  xcb_connection_t* c = x.connection;
  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!xfixes || !xfixes->present) return;
  // The server answers XFixes requests only after the version is agreed.
  Reply<xcb_xfixes_query_version_reply_t> version(
      xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
  available_ = version && version->major_version >= 1;
  if (!available_) return;
  notifyEvent_ = static_cast<uint8_t>(xfixes->first_event + XCB_XFIXES_CURSOR_NOTIFY);
  notifiesSeen_ = x.shared->eventsReceived({notifyEvent_});
  // For the whole connection: other streams on it rely on the events too, so
  // nobody deselects them.
  xcb_xfixes_select_cursor_input(c, x.screen->root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
}

bool CursorOverlay::wanted() {
  if (!available_) return false;
  return imageWanted_ || x_.shared->eventsReceived({notifyEvent_}) != notifiesSeen_ ||
         motion_.moved();
}

void CursorOverlay::request() {
  if (!available_ || pending_) return;
  const uint64_t seen = x_.shared->eventsReceived({notifyEvent_});
  if (std::exchange(notifiesSeen_, seen) != seen) imageWanted_ = true;
  if (!imageWanted_ && !motion_.moved()) return;  // still where it was drawn
  // The image's answer carries the position too.
  motion_.taken();
  pendingImage_ = imageWanted_;
  pending_ = pendingImage_ ? xcb_xfixes_get_cursor_image(x_.connection).sequence
                           : xcb_query_pointer(x_.connection, x_.screen->root).sequence;
}

void CursorOverlay::collect() {
  if (!pending_) return;
  if (pendingImage_) {
    takeImage();
  } else {
    takePosition();
  }
  pending_ = 0;
}

void CursorOverlay::takeImage() {
  xcb_generic_error_t* e = nullptr;
  Reply<xcb_xfixes_get_cursor_image_reply_t> reply(xcb_xfixes_get_cursor_image_reply(
      x_.connection, xcb_xfixes_get_cursor_image_cookie_t{pending_}, &e));
  Reply<xcb_generic_error_t> error(e);
  visible_ = false;
  if (!reply) return;  // asked again next frame
  CursorImage image;
  imageWanted_ = false;
  if (!cursorImageOf(*reply, image)) {
    pixels_.clear();  // no image: nothing to draw until XFixes reports one
    return;
  }
  pixels_.assign(image.pixels, image.pixels + size_t{reply->width} * reply->height);
  width_ = image.width;
  height_ = image.height;
  xhot_ = image.xhot;
  yhot_ = image.yhot;
  hotX_ = image.x;
  hotY_ = image.y;
  ++imageVersion_;
  visible_ = true;
}

void CursorOverlay::takePosition() {
  xcb_generic_error_t* e = nullptr;
  Reply<xcb_query_pointer_reply_t> reply(
      xcb_query_pointer_reply(x_.connection, xcb_query_pointer_cookie_t{pending_}, &e));
  Reply<xcb_generic_error_t> error(e);
  // On another screen of the server the pointer is not on this one.
  visible_ = reply && reply->same_screen && !pixels_.empty();
  if (!visible_) return;
  hotX_ = reply->root_x;
  hotY_ = reply->root_y;
}

ScreenArea CursorOverlay::area() const {
  if (!visible_) return {};
  return {hotX_ - xhot_, hotY_ - yhot_, width_, height_};
}

void CursorOverlay::draw(frames::FrameView frame, const Monitor& monitor,
                         const ScreenArea& visible) const {
  if (!visible_ || visible.empty()) return;
  // A view of the visible part alone clips the image to it.
  const frames::FrameView part{frame.data +
                                   static_cast<ptrdiff_t>(visible.y - monitor.y) * frame.stride +
                                   static_cast<ptrdiff_t>(visible.x - monitor.x) * 4,
                               visible.width, visible.height, frame.stride};
  frames::compositeOver(part, frames::ArgbImage{pixels_.data(), width_, height_},
                        hotX_ - xhot_ - visible.x, hotY_ - yhot_ - visible.y);
}

}  // namespace ovc::platform::x11
